/*
 * Reads, writes and removes one XDG autostart entry file to switch launch at login on and off.
 * Each public operation first builds the entry path: it checks the identifier, then finds the
 * configuration directory from XDG_CONFIG_HOME, HOME or the password database. Enabling builds the
 * file text with the desktop_entry escaping helpers, creates any missing directories, then writes
 * a temporary file and renames it over the entry. The enabled check parses the file back with the
 * same helpers and compares its program with the path stored at registration. Failures travel as
 * AutostartError values, and those from system calls carry the strerror text.
 */
#include "platform/autostart/autostart.hpp"
#include "platform/fd/unique_fd.hpp"

#include "platform/autostart/desktop_entry.hpp"
#include "platform/executable/executable.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace platform::autostart {

namespace {

// std::unexpected converts to any std::expected<T, AutostartError>, so every helper here can
// return this directly whatever its value type.
std::unexpected<AutostartError> failure(std::string text)
{
    return std::unexpected(AutostartError { std::move(text) });
}

// Takes errno first: formatting `what` may allocate, and nothing promises that leaves errno alone.
template<typename... Args>
std::unexpected<AutostartError> os_failure(fmt::format_string<Args...> what, Args&&... args)
{
    int error = errno;
    // Gives text such as "cannot create the directory /x: Permission denied".
    return failure(fmt::format("{}: {}", fmt::format(what, std::forward<Args>(args)...), std::strerror(error)));
}

// Only absolute values are taken, and in this order: XDG_CONFIG_HOME as it stands, then HOME plus
// "/.config", then the password database entry for the effective user plus "/.config".
std::expected<std::string, AutostartError> config_home()
{
    // Relative values are invalid and ignored, as the base-directory rules say.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg);
    if (char const* home = std::getenv("HOME"); home && home[0] == '/')
        return fmt::format("{}/.config", home);
    // getpwuid_r stores the entry's strings in `buffer`, so pw_dir points into it. `found` stays
    // null when the user has no entry.
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return fmt::format("{}/.config", found->pw_dir);
    return failure("cannot find the user's configuration directory: XDG_CONFIG_HOME and HOME are not set");
}

std::expected<std::string, AutostartError> autostart_dir()
{
    auto home = config_home();
    if (!home)
        return std::unexpected(home.error());
    return *home + "/autostart";
}

// An empty identifier, or one that starts with a dot (which also covers "." and ".."), would not
// make an ordinary file name. A '/' would place the file outside the autostart directory, and a
// NUL would cut the C path short.
std::expected<void, AutostartError> check_identifier(const std::string& identifier)
{
    if (identifier.empty() || identifier.starts_with('.') || identifier.find('/') != std::string::npos
        || identifier.find('\0') != std::string::npos)
        return failure(fmt::format("\"{}\" cannot name an autostart entry", identifier));
    return {};
}

// mkdir -p with private permissions for what we create; existing directories are left as they are.
std::expected<void, AutostartError> create_directory_tree(const std::string& dir)
{
    // The search starts at 1 so that the root slash never gives an empty prefix. For
    // "/h/.config/autostart" the prefixes are "/h", "/h/.config" and then, at npos, the whole
    // path.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        auto prefix = dir.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return os_failure("cannot create the directory {}", prefix);
        if (slash == std::string::npos)
            break;
    }
    // mkdir also reports EEXIST when a plain file has that name, so the final path is checked to
    // be a directory.
    struct stat st { };
    if (::stat(dir.c_str(), &st) != 0)
        return os_failure("cannot create the directory {}", dir);
    if (!S_ISDIR(st.st_mode))
        return failure(fmt::format("cannot create the directory {}: a file of that name is in the way", dir));
    return {};
}

std::expected<void, AutostartError> write_atomically(
    const std::string& dir, const std::string& path, std::string_view content)
{
    // The file is made in the target directory so that the rename stays on one filesystem.
    // Example: the directory "/h/a" and the path "/h/a/x.desktop" give "/h/a/.x.desktop.XXXXXX".
    // mkostemp rewrites the X's in place, so `path` must begin with `dir` and a slash.
    auto temporary = fmt::format("{}/.{}.XXXXXX", dir, path.substr(dir.size() + 1));
    platform::fd::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return os_failure("cannot write the autostart entry in {}", dir);

    // os_failure is called before unlink so that the message keeps the errno of the step that
    // failed.
    auto fail = [&](std::string_view what) {
        auto error = os_failure("cannot write the autostart entry {}: {}", path, what);
        ::unlink(temporary.c_str());
        return error;
    };
    // Loops until every byte is written, because write may accept fewer bytes than given or be cut
    // short by a signal.
    for (std::string_view rest = content; !rest.empty();) {
        auto n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("write");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // mkostemp creates the file readable by the owner only; this gives it the usual permissions of
    // a desktop entry.
    if (::fchmod(fd.get(), 0644) != 0)
        return fail("chmod");
    // The data is flushed before the rename, so the name never points at contents that have not
    // reached the disk.
    if (::fsync(fd.get()) != 0)
        return fail("fsync");
    // close() gives up ownership first, so the descriptor is not closed again when fd is
    // destroyed.
    if (!fd.close())
        return fail("close");
    // rename replaces any existing entry in one step, so readers see either the old file or the
    // new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename");
    return {};
}

// Nothing when there is no such file (or a file is where a directory of the path should be).
std::expected<std::optional<std::string>, AutostartError> read_file(const std::string& path)
{
    // A missing file, or a missing directory on its path, means "no entry" and is not an error.
    platform::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR))
        return std::nullopt;
    if (fd.get() < 0)
        return os_failure("cannot read the autostart entry {}", path);
    std::string content;
    char buffer[4096];
    for (;;) {
        auto n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_failure("cannot read the autostart entry {}", path);
        if (n == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// True only when the key is present and its value parses to `off_when`. "Hidden=true" with true,
// or "X-GNOME-Autostart-enabled=false" with false, switches the entry off. A value such as "yes"
// parses to nothing and counts as on.
bool is_switched_off(const std::map<std::string, std::string, std::less<>>& group, std::string_view key, bool off_when)
{
    auto it = group.find(key);
    return it != group.end() && parse_boolean_value(it->second) == off_when;
}

}

LaunchAtLogin::LaunchAtLogin(
    std::string app_name, std::string identifier, std::expected<std::string, std::string> executable)
    : m_app_name(std::move(app_name))
    , m_identifier(std::move(identifier))
    , m_executable(std::move(executable))
{
}

// The executable path is read once, here. A failure is stored as text so that every later
// operation reports it.
LaunchAtLogin register_launch_at_login_service(std::string app_name, std::string identifier)
{
    std::expected<std::string, std::string> executable;
    if (auto path = platform::executable::running_executable())
        executable = path->string();
    else
        executable = std::unexpected(fmt::format("cannot find the application's executable: {}", path.error()));
    return LaunchAtLogin(std::move(app_name), std::move(identifier), std::move(executable));
}

std::expected<std::string, AutostartError> autostart_entry_path(const LaunchAtLogin& service)
{
    if (auto valid = check_identifier(service.identifier()); !valid)
        return std::unexpected(valid.error());
    auto dir = autostart_dir();
    if (!dir)
        return std::unexpected(dir.error());
    return fmt::format("{}/{}.desktop", *dir, service.identifier());
}

// Example: "/opt/my app/bin/app" holds a space, so the line becomes Exec="/opt/my app/bin/app".
std::expected<std::string, AutostartError> autostart_entry_content(const LaunchAtLogin& service)
{
    if (!service.executable())
        return failure(service.executable().error());
    auto exec = exec_value_for_program(*service.executable());
    if (!exec)
        return failure(exec.error());
    auto name = escape_string_value(service.app_name());
    if (!name)
        return failure(name.error());
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name={}\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        *name, *exec);
}

// Only path and read failures are errors. A missing file, a missing group, a wrong Type, an absent
// Exec or another program all give false.
std::expected<bool, AutostartError> is_launch_at_login_enabled(const LaunchAtLogin& service)
{
    if (!service.executable())
        return failure(service.executable().error());
    auto path = autostart_entry_path(service);
    if (!path)
        return std::unexpected(path.error());
    auto content = read_file(*path);
    if (!content)
        return std::unexpected(content.error());
    if (!*content)
        return false;

    auto group = read_desktop_entry_group(**content);
    if (!group)
        return false;
    auto type = group->find("Type");
    auto exec = group->find("Exec");
    if (type == group->end() || type->second != "Application" || exec == group->end())
        return false;
    // The raw value is unescaped before the comparison. An unterminated quote gives nothing, which
    // never equals the stored path.
    if (program_of_exec_value(exec->second) != *service.executable())
        return false;
    return !is_switched_off(*group, "Hidden", true) && !is_switched_off(*group, "X-GNOME-Autostart-enabled", false);
}

std::expected<void, AutostartError> enable_launch_at_login(const LaunchAtLogin& service)
{
    // The content is built before anything is created, so an unknown executable or a path that
    // cannot be escaped fails without touching the disk.
    auto content = autostart_entry_content(service);
    if (!content)
        return std::unexpected(content.error());
    auto path = autostart_entry_path(service);
    if (!path)
        return std::unexpected(path.error());
    // autostart_entry_path always returns "<dir>/<identifier>.desktop", so the last slash
    // separates the directory.
    auto dir = path->substr(0, path->rfind('/'));
    if (auto created = create_directory_tree(dir); !created)
        return std::unexpected(created.error());
    return write_atomically(dir, *path, *content);
}

std::expected<void, AutostartError> disable_launch_at_login(const LaunchAtLogin& service)
{
    auto path = autostart_entry_path(service);
    if (!path)
        return std::unexpected(path.error());
    // An entry that is already gone counts as disabled, so calling this twice succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return os_failure("cannot remove the autostart entry {}", *path);
    return {};
}

std::string launch_at_login_error_text(const AutostartError& error)
{
    return error.text;
}

}
