// The boundary between the updater and its archive module, a shared object of ours that holds the only code needing
// libarchive (and through it libxml2, ICU, bzip2, ...). Only an installation unpacks, so the updater loads the module
// with dlopen on the first unpack; a process that never installs never maps those libraries.
//
// Model: one exported function with C linkage, called through its address; both sides are built from one source tree
// and ship together (a module whose boundary differs lacks the versioned name). The module stays loaded once loaded.
// An installation unpacks before it swaps the bundle, so the module it loads is the running build's.
#pragma once

#include "platform/updater/archive.hpp"
#include "platform/updater/error.hpp"

#include <expected>
#include <filesystem>
#include <mutex>

namespace platform::updater {

inline constexpr const char* ARCHIVE_MODULE_ENTRY = "bph_unpack_release_archive_v2";
using ArchiveModuleEntry
    = std::expected<void, UpdaterError> (*)(int archive_fd, int staging_fd, const UnpackLimits& limits);

// "<directory of the running executable>/../lib/<module file>": the module's place in the bundle and, for programs
// built into the build tree's src/, in the build tree.
[[nodiscard]] std::filesystem::path default_archive_module_path();
// Where a release holds its archive module, relative to the bundle: the same place beside `main_executable`'s
// directory, e.g. "lib/libbph-archive.so" for "bin/bravik-print-helper".
[[nodiscard]] std::filesystem::path archive_module_path_in_bundle(const std::filesystem::path& main_executable);

// One module file, loaded on the first `entry`. Safe on any thread.
class ArchiveModule {
public:
    // `path` empty: the default path.
    explicit ArchiveModule(std::filesystem::path path);

    // Loads the module on the first call; the error (an Installation error) names the file and why it cannot be used.
    [[nodiscard]] std::expected<ArchiveModuleEntry, UpdaterError> entry();

private:
    std::mutex m_mutex;
    std::filesystem::path m_path;
    ArchiveModuleEntry m_entry = nullptr;
};

}
