// Model: see private_dir.hpp. The directory is opened without following links and checked through its descriptor,
// so what is checked is what gets emptied.
#include "platform/shell/gtk/private_dir.hpp"

#include "platform/fd/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::shell::gtk {

namespace {

std::string error_text(int number)
{
    return std::strerror(number);
}

// Removes what a crashed earlier run left in the directory open at `fd`.
std::expected<void, std::string> empty_dir(int fd, const std::filesystem::path& path)
{
    // `fdopendir` takes over the descriptor it is given and `closedir` closes it, so a duplicate
    // is listed while `fd` stays open for `unlinkat` and for its owner.
    int listed = ::dup(fd);
    if (listed < 0)
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), error_text(errno)));
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        int saved = errno;
        ::close(listed);
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), error_text(saved)));
    }
    std::expected<void, std::string> result;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // With flags 0 only non-directories are removed. A subdirectory fails with EISDIR and is
        // then removed as a whole tree through its path.
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            continue;
        int unlink_error = errno;
        // Any other failure stops the listing and is returned; entries already removed stay
        // removed.
        if (unlink_error != EISDIR) {
            result = std::unexpected(fmt::format("Cannot empty {}: {}", path.string(), error_text(unlink_error)));
            break;
        }
        std::error_code error;
        // `remove_all` returns the number of entries it removed, or `uintmax_t(-1)` with `error`
        // set.
        if (std::filesystem::remove_all(path / name, error) != static_cast<std::uintmax_t>(-1))
            continue;
        result = std::unexpected(fmt::format("Cannot empty {}: {}", path.string(), error.message()));
        break;
    }
    ::closedir(dir);
    return result;
}

}

std::expected<void, std::string> prepare_private_dir(const std::filesystem::path& path)
{
    // At most two rounds. A link or a file holding the name is unlinked and mkdir is tried once
    // more; if something is in the way again, the loop ends with the error below.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A directory made just now has nothing in it, so it needs no checks or emptying.
        if (::mkdir(path.c_str(), 0700) == 0)
            return {};
        if (errno != EEXIST)
            return std::unexpected(fmt::format("Cannot create {}: {}", path.string(), error_text(errno)));
        // O_NOFOLLOW makes a link fail with ELOOP and O_DIRECTORY makes a file fail with ENOTDIR;
        // these are the two cases handled below.
        fd::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) {
            int open_error = errno;
            if (open_error != ELOOP && open_error != ENOTDIR)
                return std::unexpected(fmt::format("Cannot open {}: {}", path.string(), error_text(open_error)));
            // A link (to anywhere) or a file: not ours to write into, but its name in our own directory is ours.
            if (::unlink(path.c_str()) != 0)
                return std::unexpected(
                    fmt::format("Cannot remove {}, which is not a directory: {}", path.string(), error_text(errno)));
            continue;
        }
        struct stat info { };
        if (::fstat(dir.get(), &info) != 0)
            return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), error_text(errno)));
        // An existing directory owned by another user is refused and left in place rather than
        // removed.
        if (info.st_uid != ::geteuid())
            return std::unexpected(fmt::format("{} belongs to another user", path.string()));
        // The mask also covers the setuid, setgid and sticky bits, so a mode such as 01700 is
        // reset to 0700 too. `fchmod` acts through the descriptor on the same directory that was
        // checked.
        if ((info.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
            return std::unexpected(fmt::format("Cannot make {} private: {}", path.string(), error_text(errno)));
        // An existing directory that passes the checks is emptied, and its result becomes this
        // function's result.
        return empty_dir(dir.get(), path);
    }
    return std::unexpected(fmt::format("Cannot create {}: something keeps taking its place", path.string()));
}

}
