// Model: see transport.hpp. The write callbacks are no-throw boundaries: they report failures through their context
// and make curl stop by returning a short count.
#include "platform/updater/transport.hpp"

#include "platform/http/curl_handles.hpp"
#include "platform/log/guard.hpp"
#include "platform/updater/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::updater {

namespace {

constexpr log::Target LOG { "platform::updater" };
// Free space is looked at again after every stretch of this many bytes written.
constexpr std::uint64_t SPACE_CHECK_STRETCH = 8 << 20;

using platform::http::curl::EasyHandle;

// Runs curl_global_init once for the process, on whichever thread makes the first transfer.
void initialise_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the manifest body up to `limit` bytes. The flags tell fetch_to_memory why the write
// callback stopped curl.
struct MemorySink {
    std::string body;
    std::size_t limit = 0;
    bool over_limit = false;
    bool out_of_memory = false;
};

std::size_t write_to_memory(char* data, std::size_t size, std::size_t count, void* context) noexcept
{
    auto& sink = *static_cast<MemorySink*>(context);
    std::size_t bytes = size * count;
    // A chunk that would take the body past the limit is refused whole. For example, with a 1 MiB
    // limit (1,048,576 bytes) and 1,048,000 bytes kept, a 1,000-byte chunk is refused. Returning 0
    // makes curl end the transfer with a write error.
    if (sink.body.size() + bytes > sink.limit) {
        sink.over_limit = true;
        return 0;
    }
    // The append runs under log::guarded with false as the value to give back on failure; a false
    // result is recorded as out of memory.
    bool kept = log::guarded(
        LOG, "Keeping a response body",
        [&] {
            sink.body.append(data, bytes);
            return true;
        },
        false);
    if (!kept) {
        sink.out_of_memory = true;
        return 0;
    }
    return bytes;
}

// State shared by download_to_file and write_to_file: the bytes written, the limits, the count at
// which free space is next measured and why writing stopped. next_space_check starts at 0, so the
// first chunk triggers a measurement.
struct FileSink {
    int fd = -1;
    std::uint64_t written = 0;
    std::uint64_t max_bytes = 0;
    std::uint64_t min_free_bytes = 0;
    std::uint64_t next_space_check = 0;
    int write_errno = 0;
    bool over_limit = false;
    std::optional<std::uint64_t> short_of_space; // the free bytes seen when the transfer was stopped for space
};

// Room for the next stretch of the body, beyond the margin that must stay free.
bool room_for_next_stretch(FileSink& sink)
{
    struct statvfs fs { };
    if (::fstatvfs(sink.fd, &fs) != 0)
        return true; // the writes themselves report a full disk
    // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
    auto free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    // The last stretch only needs the bytes still allowed: with a 20 MiB maximum and 18 MiB
    // written it asks for 2 MiB, not 8. This cannot wrap, because write_to_file refuses any chunk
    // past max_bytes.
    auto stretch = std::min(SPACE_CHECK_STRETCH, sink.max_bytes - sink.written);
    // Testing free_bytes < min_free_bytes first keeps the subtraction from wrapping.
    if (free_bytes < sink.min_free_bytes || free_bytes - sink.min_free_bytes < stretch) {
        sink.short_of_space = free_bytes;
        return false;
    }
    // The next measurement falls one stretch past the bytes written before this chunk.
    sink.next_space_check = sink.written + SPACE_CHECK_STRETCH;
    return true;
}

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* context) noexcept
{
    auto& sink = *static_cast<FileSink*>(context);
    std::size_t bytes = size * count;
    // Comparing against max_bytes - written keeps written + bytes from overflowing.
    if (bytes > sink.max_bytes - sink.written) {
        sink.over_limit = true;
        return 0;
    }
    // With no margin set, free space is never measured, and only a failing write reports a full
    // disk.
    if (sink.min_free_bytes > 0 && sink.written + bytes > sink.next_space_check && !room_for_next_stretch(sink))
        return 0;
    std::size_t done = 0;
    while (done < bytes) {
        // Partial writes are continued and EINTR is retried. A write of zero bytes sets no errno,
        // so it is reported as EIO.
        ssize_t wrote = ::write(sink.fd, data + done, bytes - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            sink.write_errno = wrote < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    sink.written += bytes;
    return bytes;
}

// `error_buffer` stays registered with curl for the handle's whole life. Callers therefore declare
// it before the handle, so the handle is destroyed first.
std::expected<EasyHandle, UpdaterError> make_handle(
    const std::string& url, const TransportSettings& settings, const TransferLimits& limits, char* error_buffer)
{
    initialise_curl_once();
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Network, "cannot create a transfer" });
    CURL* h = handle.get();
    // With https as the only protocol for the first request and for redirects, an http URL or an
    // http redirect fails with CURLE_UNSUPPORTED_PROTOCOL, which perform maps to
    // InsecureTransport. NOSIGNAL keeps curl from using signals for timeouts. The low-speed pair
    // ends a transfer that stays under the rate for that many seconds with a timeout.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes_per_second) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.stall_seconds) == CURLE_OK;
    if (ok && settings.ca_file) {
        // Clearing CAPATH leaves the given file as the only source of trusted authorities.
        ok = curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK
            && curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!ok)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Network, "cannot configure an https transfer" });
    return handle;
}

std::expected<void, UpdaterError> perform(CURL* handle, const std::string& url, const char* error_buffer)
{
    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK) {
        // curl's detailed message from the error buffer is used when there is one; otherwise the
        // generic text for the code.
        std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        auto kind = UpdaterErrorKind::Network;
        if (code == CURLE_UNSUPPORTED_PROTOCOL)
            kind = UpdaterErrorKind::InsecureTransport;
        else if (code == CURLE_FILESIZE_EXCEEDED)
            kind = UpdaterErrorKind::DownloadTooLarge;
        else if (code == CURLE_OPERATION_TIMEDOUT) {
            // Past the handshake the only clock is the stall limit; before it, the connect timeout.
            curl_off_t handshake = 0;
            if (curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK && handshake > 0)
                kind = UpdaterErrorKind::TransferStalled;
        }
        return std::unexpected(UpdaterError { kind, fmt::format("{}: {}", url, reason) });
    }
    // After redirects the response code is the final response's. If it cannot be read, status
    // stays 0 and fails as status 0.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return std::unexpected(
            UpdaterError { UpdaterErrorKind::HttpStatus, fmt::format("{}: status {}", url, status) });
    return {};
}

}

std::expected<std::string, UpdaterError> url_scheme(const std::string& url)
{
    auto parsed = parse_url(url);
    if (!parsed)
        return std::unexpected(
            UpdaterError { UpdaterErrorKind::InvalidEndpoint, fmt::format("\"{}\": {}", url, parsed.error()) });
    return parsed->scheme;
}

std::expected<std::string, UpdaterError> fetch_to_memory(
    const std::string& url, const TransportSettings& settings, const TransferLimits& limits)
{
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto handle = make_handle(url, settings, limits, error_buffer);
    if (!handle)
        return std::unexpected(handle.error());
    MemorySink sink;
    sink.limit = static_cast<std::size_t>(limits.max_bytes);
    curl_easy_setopt(handle->get(), CURLOPT_WRITEFUNCTION, write_to_memory);
    curl_easy_setopt(handle->get(), CURLOPT_WRITEDATA, &sink);
    auto result = perform(handle->get(), url, error_buffer);
    // The sink's flags are checked before the curl result, because a stop by the callback shows up
    // there only as a generic write error.
    if (sink.over_limit)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidManifest,
            fmt::format("{}: the document is larger than {} bytes", url, limits.max_bytes) });
    if (sink.out_of_memory)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Network, fmt::format("{}: out of memory", url) });
    if (!result)
        return std::unexpected(result.error());
    return std::move(sink.body);
}

std::expected<void, UpdaterError> download_to_file(
    const std::string& url, const TransportSettings& settings, int fd, const TransferLimits& limits)
{
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto handle = make_handle(url, settings, limits, error_buffer);
    if (!handle)
        return std::unexpected(handle.error());
    FileSink sink;
    sink.fd = fd;
    sink.max_bytes = limits.max_bytes;
    sink.min_free_bytes = limits.min_free_bytes;
    curl_easy_setopt(handle->get(), CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(handle->get(), CURLOPT_WRITEDATA, &sink);
    // A body announced as too large is refused before any of it is written.
    curl_easy_setopt(handle->get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    auto result = perform(handle->get(), url, error_buffer);
    // Both ways past the limit give the same error: a declared size over
    // CURLOPT_MAXFILESIZE_LARGE, refused before any byte is written, or a chunk refused mid-body
    // by write_to_file, as when the server sends no length.
    if (sink.over_limit || (!result && result.error().kind == UpdaterErrorKind::DownloadTooLarge))
        return std::unexpected(UpdaterError { UpdaterErrorKind::DownloadTooLarge,
            fmt::format("{}: the archive is larger than {} bytes", url, limits.max_bytes) });
    // The bytes already written stay in the file; the message reports how far the download got.
    if (sink.short_of_space)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InsufficientSpace,
            fmt::format("downloading {} after {} bytes: {} bytes are free, and {} must stay free", url, sink.written,
                *sink.short_of_space, limits.min_free_bytes) });
    if (sink.write_errno != 0)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
            fmt::format("cannot write the download of {}: {}", url, std::strerror(sink.write_errno)) });
    return result;
}

}
