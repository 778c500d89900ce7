#include "platform/runtime_dir/runtime_dir.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::runtime_dir {

// What lives inside is only as safe as the directory: it must be ours alone (as the session manager makes it). A
// symbolic link is not taken, since whoever owns the link can point it elsewhere later.
bool is_private_directory_of_ours(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) == 0;
}

namespace {

std::expected<std::string, std::string> private_fallback_dir(std::string_view parent)
{
    auto const uid = ::geteuid();
    auto path = fmt::format("{}/runtime-{}", parent, uid);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create the runtime directory {}: {}", path, std::strerror(errno)));

    // Someone else may have created the name first (the parent is shared): trust it only if it is ours.
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cannot inspect the runtime directory {}: {}", path, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("the runtime directory {} is not a directory", path));
    if (st.st_uid != uid)
        return std::unexpected(fmt::format("the runtime directory {} belongs to user {}, not to us", path, st.st_uid));
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(
            fmt::format("cannot make the runtime directory {} private: {}", path, std::strerror(errno)));
    return path;
}

}

std::expected<std::string, std::string> resolve_runtime_dir(
    std::optional<std::string_view> xdg_runtime_dir, std::string_view fallback_parent)
{
    if (xdg_runtime_dir && xdg_runtime_dir->starts_with('/')) {
        std::string path(*xdg_runtime_dir);
        if (is_private_directory_of_ours(path))
            return path;
    }
    return private_fallback_dir(fallback_parent);
}

std::expected<std::string, std::string> resolve_runtime_dir()
{
    char const* value = std::getenv("XDG_RUNTIME_DIR");
    return resolve_runtime_dir(value ? std::optional<std::string_view>(value) : std::nullopt, "/tmp");
}

}
