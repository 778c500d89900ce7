#include "src/helpers/resource_helper.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

namespace bravik_print_helper::helpers::resource_helper {

std::expected<std::filesystem::path, std::string> try_resources_dir()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::unexpected(fmt::format("Failed to get current exe path: {}", ec.message()));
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

}
