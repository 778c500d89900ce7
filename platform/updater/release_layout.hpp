// What an unpacked release must hold before it may replace the bundle.
//
// Model: plain values and a check that only reads, beneath a directory descriptor; nothing of the release is run or
// loaded to judge it.
#pragma once

#include "platform/updater/error.hpp"

#include <expected>
#include <filesystem>
#include <vector>

namespace platform::updater {

// Paths relative to the bundle.
struct ReleaseLayout {
    // The program that a restart starts, "bin/<program>": an executable regular file.
    std::filesystem::path main_executable;
    // Further executable regular files the bundle cannot work without (the web-view host, say).
    std::vector<std::filesystem::path> executables {};
    // Regular files that must be ELF shared objects for this machine (the archive module, say).
    std::vector<std::filesystem::path> shared_objects {};
};

// IncompleteRelease naming every file that is missing or not what it must be.
[[nodiscard]] std::expected<void, UpdaterError> check_release_layout(int release_fd, const ReleaseLayout& layout);

}
