// Where the running program lies, as the kernel reports it (/proc/self/exe), and the files the bundle keeps in lib/
// beside its bin/ (<bundle>/bin/<program>, <bundle>/lib/<file>).
//
// Model: pure functions and one read of /proc/self/exe per call; any thread. After the program's file was replaced
// (an update) the kernel names the removed file: whoever starts the program again keeps its path from the start.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::executable {

// The running program's path; the error says why it cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_executable();

// `file` in the lib/ folder of the bundle whose bin/ holds `executable`.
[[nodiscard]] std::filesystem::path lib_file_beside(const std::filesystem::path& executable, std::string_view file);

// `file` in the lib/ folder beside the running program's bin/.
[[nodiscard]] std::expected<std::filesystem::path, std::string> lib_file_beside_running_executable(
    std::string_view file);

}
