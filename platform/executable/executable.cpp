/*
 * Finds the running program by reading the /proc/self/exe link, and derives the paths of bundle
 * library files from it. A library path is the executable's grandparent directory joined with
 * "lib" and the file name. Failures come back as text.
 */
#include "platform/executable/executable.hpp"

#include <fmt/format.h>

#include <system_error>

namespace platform::executable {

std::expected<std::filesystem::path, std::string> running_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(
            fmt::format("cannot read the running program's path (/proc/self/exe): {}", error.message()));
    return path;
}

std::filesystem::path lib_file_beside(const std::filesystem::path& executable, std::string_view file)
{
    // Example: "/opt/app/bin/app" and "x.so" give "/opt/app/lib/x.so".
    return executable.parent_path().parent_path() / "lib" / file;
}

std::expected<std::filesystem::path, std::string> lib_file_beside_running_executable(std::string_view file)
{
    auto executable = running_executable();
    if (!executable)
        return std::unexpected(executable.error());
    return lib_file_beside(*executable, file);
}

}
