// Per-application preferences in a JSON file. See preferences.hpp for the model.
//
// The file is an object from key to {"text": string} or {"data": Base64 string}.
#include "platform/preferences/preferences.hpp"

#include "platform/base64/base64.hpp"
#include "platform/executable/executable.hpp"
#include "platform/log/log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::preferences {

namespace {

constexpr platform::log::Target LOG { "platform::preferences" };
using nlohmann::json;
namespace fs = std::filesystem;

// Empty when running_executable gives nothing; preferences_file then rejects the empty name.
std::string current_application_name()
{
    auto executable = platform::executable::running_executable();
    return executable ? executable->filename().string() : std::string();
}

fs::path config_home()
{
    // A relative XDG_CONFIG_HOME and an empty HOME are both ignored. The last fallback is the
    // root, giving /<name>/preferences.json.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config";
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir)
        return fs::path(user->pw_dir) / ".config";
    return "/";
}

std::string os_error(const char* what, const fs::path& path)
{
    // Must run right after the failing call, before anything else can change errno.
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// What the file holds: nothing when there is no file, an error when it cannot be read as preferences.
std::expected<std::optional<json>, std::string> read_document(const fs::path& file)
{
    std::error_code error;
    // A missing file with no error means no preferences. If exists itself fails, the code goes on
    // to open the file and reports why that fails.
    if (!fs::exists(file, error) && !error)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(os_error("cannot read", file));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an
    // object, so it is reported the same way as valid JSON of another type, such as an array.
    json document = json::parse(text, nullptr, false);
    if (!document.is_object())
        return std::unexpected(file.string() + " is not a preferences file");
    return document;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) { }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    [[nodiscard]] int get() const { return m_fd; }

private:
    int m_fd;
};

std::expected<void, std::string> write_atomically(const fs::path& file, const std::string& text)
{
    // mkostemp replaces the six X's with a unique suffix in the same directory, so the rename
    // below stays within one file system.
    std::string temporary = file.string() + ".XXXXXX";
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected(os_error("cannot create", temporary));
    // Every failure after creation removes the temporary, so no partial file is left beside the
    // preferences file.
    const auto fail = [&](const char* what) {
        // The message is built before unlink, which may change errno.
        std::string message = os_error(what, temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(message));
    };
    // Partial writes continue from where they stopped; EINTR retries.
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot write");
        written += static_cast<size_t>(n);
    }
    // Mode 0600 leaves the file to its owner only. fsync puts the contents on disk before the
    // rename makes them visible.
    if (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0)
        return fail("cannot sync");
    if (::rename(temporary.c_str(), file.c_str()) != 0)
        return fail("cannot replace with");
    // The rename itself lasts only once the directory is synced.
    Fd directory(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failure to open or sync the directory is not reported; the file has already been replaced.
    if (directory.get() >= 0)
        ::fsync(directory.get());
    return {};
}

}

std::expected<fs::path, std::string> preferences_file(ApplicationID application)
{
    const std::string name = application.name.empty() ? current_application_name() : std::string(application.name);
    // Only one plain path component is accepted. A slash, a NUL, "." or ".." would not name one
    // directory under the config home.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
        || name.find('\0') != std::string::npos)
        return std::unexpected("not an application name: \"" + name + "\"");
    return config_home() / name / "preferences.json";
}

std::expected<void, std::string> CFPreferencesSetAppValue(
    std::string_view key, const std::optional<PreferenceValue>& value, ApplicationID application)
{
    auto file = preferences_file(application);
    if (!file)
        return std::unexpected(file.error());
    std::error_code error;
    // Succeeds when the directory already exists.
    fs::create_directories(file->parent_path(), error);
    if (error)
        return std::unexpected("cannot create " + file->parent_path().string() + ": " + error.message());

    // Writers take turns, so that no change is lost between a read and the rename.
    const fs::path lock_path = file->string() + ".lock";
    // The lock is taken on a separate file because the preferences file is replaced by rename, and
    // a lock on it would stay with the old inode.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
        return std::unexpected(os_error("cannot open", lock_path));
    // flock waits until other holders release it, from this process's other descriptors or other
    // processes; closing lock on return releases it.
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR)
            return std::unexpected(os_error("cannot lock", lock_path));

    // Reading after the lock is held applies the change to the latest stored document.
    auto read = read_document(*file);
    if (!read) {
        // Keep what cannot be read beside the new file rather than overwrite it.
        const fs::path aside = file->string() + ".damaged";
        LOG.warn("{}; kept as {}", read.error(), aside.string());
        // If the move aside fails, nothing is written, so unreadable contents are never
        // overwritten.
        if (::rename(file->c_str(), aside.c_str()) != 0)
            return std::unexpected(os_error("cannot move aside", *file));
    }
    // No file, or a file just moved aside, starts from an empty object.
    json document = read && *read ? std::move(**read) : json::object();
    const std::string name(key);
    // Removing an absent key changes nothing, yet the file is still rewritten.
    if (!value)
        document.erase(name);
    else if (const auto* text = std::get_if<std::string>(&*value))
        document[name] = { { "text", *text } };
    else
        document[name] = { { "data", base64::encode_base64(std::get<Data>(*value)) } };

    std::string text;
    try {
        // Strict mode throws on invalid UTF-8 in a key or text instead of replacing it. Data is
        // stored as Base64, so only keys and text can fail. An entry looks like {"key": {"text":
        // "..."}}.
        text = document.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return std::unexpected("a preference key or text is not UTF-8");
    }
    auto written = write_atomically(*file, text + "\n");
    if (!written)
        LOG.warn("preference {} not stored: {}", name, written.error());
    return written;
}

std::optional<PreferenceValue> CFPreferencesCopyAppValue(std::string_view key, ApplicationID application)
{
    // Every failure yields none, the same as a missing key; only read errors are logged.
    auto file = preferences_file(application);
    if (!file)
        return std::nullopt;
    const auto read = read_document(*file);
    if (!read) {
        LOG.warn("{}", read.error());
        return std::nullopt;
    }
    if (!*read)
        return std::nullopt;
    const json& document = **read;
    const auto entry = document.find(std::string(key));
    // The entry must be an object with exactly one member, so {"text": "a", "data": "b"} gives
    // none.
    if (entry == document.end() || !entry->is_object() || entry->size() != 1)
        return std::nullopt;
    if (const auto text = entry->find("text"); text != entry->end() && text->is_string())
        return PreferenceValue(std::in_place_type<std::string>, text->get<std::string>());
    // Data that decode_base64 rejects gives none.
    if (const auto data = entry->find("data"); data != entry->end() && data->is_string())
        if (auto bytes = base64::decode_base64(data->get<std::string>()))
            return PreferenceValue(std::in_place_type<Data>, std::move(*bytes));
    return std::nullopt;
}

}
