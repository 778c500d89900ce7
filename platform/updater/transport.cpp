// Model: see transport.hpp. The write callbacks are no-throw boundaries: they report failures through their context
// and make curl stop by returning a short count.
#include "platform/updater/transport.hpp"

#include "platform/http/curl_handles.hpp"
#include "platform/log/guard.hpp"
#include "platform/updater/url.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace platform::updater {

namespace {

constexpr log::Target LOG { "platform::updater" };

using platform::http::curl::EasyHandle;

void initialise_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
    if (sink.body.size() + bytes > sink.limit) {
        sink.over_limit = true;
        return 0;
    }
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

struct FileSink {
    int fd = -1;
    int write_errno = 0;
};

std::size_t write_to_file(char* data, std::size_t size, std::size_t count, void* context) noexcept
{
    auto& sink = *static_cast<FileSink*>(context);
    std::size_t bytes = size * count;
    std::size_t done = 0;
    while (done < bytes) {
        ssize_t wrote = ::write(sink.fd, data + done, bytes - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            sink.write_errno = wrote < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return bytes;
}

std::expected<EasyHandle, UpdaterError> make_handle(
    const std::string& url, const TransportSettings& settings, char* error_buffer)
{
    initialise_curl_once();
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Network, "cannot create a transfer" });
    CURL* h = handle.get();
    bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    if (ok && settings.ca_file) {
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
        std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        auto kind
            = code == CURLE_UNSUPPORTED_PROTOCOL ? UpdaterErrorKind::InsecureTransport : UpdaterErrorKind::Network;
        return std::unexpected(UpdaterError { kind, fmt::format("{}: {}", url, reason) });
    }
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
    const std::string& url, const TransportSettings& settings, std::size_t limit)
{
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto handle = make_handle(url, settings, error_buffer);
    if (!handle)
        return std::unexpected(handle.error());
    MemorySink sink;
    sink.limit = limit;
    curl_easy_setopt(handle->get(), CURLOPT_WRITEFUNCTION, write_to_memory);
    curl_easy_setopt(handle->get(), CURLOPT_WRITEDATA, &sink);
    auto result = perform(handle->get(), url, error_buffer);
    if (sink.over_limit)
        return std::unexpected(UpdaterError {
            UpdaterErrorKind::InvalidManifest, fmt::format("{}: the document is larger than {} bytes", url, limit) });
    if (sink.out_of_memory)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Network, fmt::format("{}: out of memory", url) });
    if (!result)
        return std::unexpected(result.error());
    return std::move(sink.body);
}

std::expected<void, UpdaterError> download_to_file(const std::string& url, const TransportSettings& settings, int fd)
{
    char error_buffer[CURL_ERROR_SIZE] = {};
    auto handle = make_handle(url, settings, error_buffer);
    if (!handle)
        return std::unexpected(handle.error());
    FileSink sink;
    sink.fd = fd;
    curl_easy_setopt(handle->get(), CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(handle->get(), CURLOPT_WRITEDATA, &sink);
    auto result = perform(handle->get(), url, error_buffer);
    if (sink.write_errno != 0)
        return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
            fmt::format("cannot write the download of {}: {}", url, std::strerror(sink.write_errno)) });
    return result;
}

}
