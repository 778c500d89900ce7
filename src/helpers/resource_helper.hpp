// Directories and settings files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace bravik_print_helper::helpers::resource_helper {

// The parent of the running executable's directory, then "Resources"; the path as the system reports it.
// Fails with "Failed to get current exe path..." or "failed to get exe directory".
[[nodiscard]] std::expected<std::filesystem::path, std::string> try_resources_dir();
// As above; a failure is fatal.
[[nodiscard]] std::filesystem::path resources_dir();

}
