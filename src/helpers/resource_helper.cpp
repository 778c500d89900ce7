// Directories, the settings sources and their merge, the user override and the pretty writer.
// Model: no state; every function may run on any thread and reads the files and the environment anew.
#include "src/helpers/resource_helper.hpp"
#include "platform/fd/unique_fd.hpp"

#include "platform/executable/executable.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bravik_print_helper::helpers::resource_helper {

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::helpers::resource_helper" };

std::string os_error_text(int error)
{
    return std::strerror(error);
}

// A path whose status cannot be read counts as not existing.
bool file_exists(const std::filesystem::path& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0;
}

std::string too_large_text(std::optional<off_t> size)
{
    if (size)
        return fmt::format("file too large: {} bytes, the limit is {} bytes", *size, SETTINGS_FILE_SIZE_LIMIT);
    return fmt::format("file too large: over the limit of {} bytes", SETTINGS_FILE_SIZE_LIMIT);
}

// The whole file as UTF-8 text. Only regular files are read: a FIFO or a device would block or never end. A file over
// the size limit is refused by its size, before any of it is read; one that grows past the limit while it is read is
// refused as soon as it does.
std::expected<std::string, std::string> read_text_file(const platform::fd::UniqueFd& file)
{
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return std::unexpected(std::string("not a regular file"));
    if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > SETTINGS_FILE_SIZE_LIMIT)
        return std::unexpected(too_large_text(status.st_size));
    std::string content;
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        content.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        auto n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > SETTINGS_FILE_SIZE_LIMIT)
            return std::unexpected(too_large_text(std::nullopt));
    }
    if (!platform::text::is_valid_utf8(content))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return content;
}

void escape_json_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            else
                out.push_back(c);
        }
    }
    out.push_back('"');
}

// Writes an object's members in the pretty layout: `members` are (key, writer-of-value) pairs of the present members.
class PrettyWriter {
public:
    explicit PrettyWriter(std::string& out) : m_out(out) { }

    template<typename Members>
    void object(int depth, const Members& members)
    {
        if (members.empty()) {
            m_out += "{}";
            return;
        }
        m_out.push_back('{');
        bool first = true;
        for (auto const& [key, write_value] : members) {
            if (!first)
                m_out.push_back(',');
            first = false;
            m_out.push_back('\n');
            m_out.append(static_cast<std::size_t>(2 * (depth + 1)), ' ');
            escape_json_string(m_out, key);
            m_out += ": ";
            write_value(depth + 1);
        }
        m_out.push_back('\n');
        m_out.append(static_cast<std::size_t>(2 * depth), ' ');
        m_out.push_back('}');
    }

    void string(std::string_view text) { escape_json_string(m_out, text); }

private:
    std::string& m_out;
};

using MemberList = std::vector<std::pair<std::string_view, std::function<void(int)>>>;

// Writes all of `bytes`; a write interrupted by a signal is repeated.
std::expected<void, std::string> write_file_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The temporary file at `temporary`, empty and held by this writer alone: created when missing (or taken over from a
// writer that died), locked, and still the file of that name once the lock is held, since the writer that held the
// lock before may have renamed it into place meanwhile. Never follows a link, so the fixed name cannot be turned into
// a way to write elsewhere.
std::expected<platform::fd::UniqueFd, std::string> take_temporary_file(const std::filesystem::path& temporary)
{
    // Each turn round the loop means another writer finished its rename: bounded only as a guard against a livelock.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        platform::fd::UniqueFd file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (!file.valid() && errno == EACCES && attempt == 0) {
            // Left by a writer that died after giving it the mode of a read-only override: make a new one.
            ::unlink(temporary.c_str());
            continue;
        }
        if (!file.valid())
            return std::unexpected(os_error_text(errno));
        struct stat held { };
        if (::fstat(file.get(), &held) != 0)
            return std::unexpected(os_error_text(errno));
        if (!S_ISREG(held.st_mode))
            return std::unexpected(fmt::format("{} is not a regular file", temporary.string()));
        while (::flock(file.get(), LOCK_EX) != 0) {
            if (errno != EINTR)
                return std::unexpected(os_error_text(errno));
        }
        struct stat named { };
        if (::lstat(temporary.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            if (::ftruncate(file.get(), 0) != 0)
                return std::unexpected(os_error_text(errno));
            return file;
        }
    }
    return std::unexpected(std::string("the temporary file kept changing under other writers"));
}

}

// ---- Directories ------------------------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> try_resources_dir()
{
    auto running = platform::executable::running_executable();
    if (!running)
        return std::unexpected(fmt::format("Failed to get current exe path: {}", running.error()));
    const auto& exe = *running;
    if (!exe.has_parent_path() || exe.parent_path() == exe)
        return std::unexpected(std::string("failed to get exe directory"));
    return exe.parent_path().parent_path() / "Resources";
}

std::filesystem::path resources_dir()
{
    auto dir = try_resources_dir();
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().c_str());
        std::fflush(nullptr);
        _exit(101);
    }
    return *dir;
}

// ---- Writer -----------------------------------------------------------------------------------------------------

std::string serialize_app_settings(const AppSettings& settings)
{
    std::string out;
    out.reserve(128);
    PrettyWriter writer(out);
    MemberList root;
    if (settings.Client) {
        root.emplace_back("Client", [&](int depth) {
            auto const& client = *settings.Client;
            MemberList members;
            auto add = [&](std::string_view key, const std::optional<std::string>& value) {
                if (value)
                    members.emplace_back(key, [&writer, &value](int) { writer.string(*value); });
            };
            add("DerozOzazeApiUrl", client.DerozOzazeApiUrl);
            add("AuthenticationApiUri", client.AuthenticationApiUri);
            add("UpdateEndpointUri", client.UpdateEndpointUri);
            writer.object(depth, members);
        });
    }
    if (settings.AllowedHosts)
        root.emplace_back("AllowedHosts", [&](int) { writer.string(*settings.AllowedHosts); });
    if (settings.Logging) {
        root.emplace_back("Logging", [&](int depth) {
            MemberList members;
            if (settings.Logging->LogLevel) {
                members.emplace_back("LogLevel", [&](int inner) {
                    MemberList levels;
                    for (auto const& [key, value] : *settings.Logging->LogLevel)
                        levels.emplace_back(key, [&writer, &value](int) { writer.string(value); });
                    writer.object(inner, levels);
                });
            }
            writer.object(depth, members);
        });
    }
    writer.object(0, root);
    return out;
}

// ---- The settings sources ---------------------------------------------------------------------------------------

ClientOptions merge_settings_file(const std::filesystem::path& path, ClientOptions current)
{
    if (!file_exists(path))
        return current;
    std::expected<std::string, std::string> content;
    {
        // Non-blocking, so a FIFO put in the file's place cannot stall the caller until some writer comes.
        platform::fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (file.get() < 0) {
            int error = errno;
            LOG.error("Error opening {}: {}", path.string(), os_error_text(error));
            return current;
        }
        content = read_text_file(file);
    }
    if (!content) {
        LOG.error("Error reading {}: {}", path.string(), content.error());
        return current;
    }
    auto settings = parse_settings_text(*content);
    if (!settings) {
        LOG.error("Error parsing {}: {}", path.string(), settings.error());
        return current;
    }
    if (!settings->Client)
        return current;
    auto& client = *settings->Client;
    if (client.DerozOzazeApiUrl)
        current.DerozOzazeApiUrl = std::move(client.DerozOzazeApiUrl);
    if (client.AuthenticationApiUri)
        current.AuthenticationApiUri = std::move(client.AuthenticationApiUri);
    if (client.UpdateEndpointUri)
        current.UpdateEndpointUri = std::move(client.UpdateEndpointUri);
    return current;
}

ClientOptions load_client_options_from(
    const std::filesystem::path& resources, const std::optional<std::filesystem::path>& config_dir)
{
    ClientOptions options;
    for (auto name : { SETTINGS_FILE, DEVELOPMENT_SETTINGS_FILE, OVERRIDE_SETTINGS_FILE })
        options = merge_settings_file(resources / name, std::move(options));
    if (config_dir)
        options = merge_settings_file(*config_dir / OVERRIDE_SETTINGS_FILE, std::move(options));
    if (const char* value = std::getenv(UPDATE_ENDPOINT_VARIABLE); value && platform::text::is_valid_utf8(value)) {
        LOG.debug("DerozOzaze__UpdateEndpointUri env override: {}", value);
        options.UpdateEndpointUri = value;
    }
    return options;
}

ClientOptions load_client_options(const platform::shell::AppHandle& app)
{
    auto config_dir = platform::shell::resolve_app_config_dir(app);
    return load_client_options_from(resources_dir(), config_dir ? std::optional(*config_dir) : std::nullopt);
}

std::expected<std::filesystem::path, std::string> user_settings_path(const platform::shell::AppHandle& app)
{
    auto dir = platform::shell::resolve_app_config_dir(app);
    if (!dir)
        return std::unexpected(fmt::format("failed to resolve app config dir: {}", dir.error()));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return std::unexpected(fmt::format("failed to create {}: {}", dir->string(), ec.message()));
    return *dir / OVERRIDE_SETTINGS_FILE;
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
    std::optional<std::string> DerozOzazeApiUrl, std::optional<std::string> AuthenticationApiUri,
    std::optional<std::string> UpdateEndpointUri)
{
    AppSettings settings;
    settings.Client
        = ClientOptions { std::move(DerozOzazeApiUrl), std::move(AuthenticationApiUri), std::move(UpdateEndpointUri) };
    auto bytes = serialize_app_settings(settings);

    // A link to the override is kept: its target is what gets replaced.
    std::filesystem::path target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        if (auto resolved = std::filesystem::canonical(path, ec); !ec)
            target = resolved;
    }

    // The new content goes into the temporary file beside the old one and then takes its name in one step, so a reader
    // (or a crash halfway) never finds a half-written override.
    auto temporary = target;
    temporary += TEMPORARY_FILE_SUFFIX;
    auto file = take_temporary_file(temporary);
    if (!file)
        return std::unexpected(fmt::format("failed to create {}: {}", path.string(), file.error()));
    auto discard = [&] { ::unlink(temporary.c_str()); };

    // Keep the permission bits a user gave the existing override.
    struct stat old_status { };
    if (::stat(target.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode))
        (void)::fchmod(file->get(), old_status.st_mode & 07777);

    auto written = write_file_bytes(file->get(), bytes);
    if (written && ::fsync(file->get()) != 0)
        written = std::unexpected(os_error_text(errno));
    if (!written) {
        discard();
        return std::unexpected(fmt::format("failed to write {}: {}", path.string(), written.error()));
    }
    // Renamed while its lock is held: a writer waiting for the lock then finds the name gone and starts afresh.
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        discard();
        return std::unexpected(fmt::format("failed to create {}: {}", path.string(), os_error_text(error)));
    }
    return {};
}

}
