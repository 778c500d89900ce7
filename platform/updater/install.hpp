// Replacing an application bundle (a directory) by a release, and recovering from an interrupted replacement.
//
// Model: runs on the calling thread and blocks. Every file it makes lies beside the bundle, in the bundle's parent
// directory, under names derived from the bundle's name (see README.md): a lock, the downloaded archive, the staging
// directory and a journal. The bundle is swapped with the staging directory in one atomic exchange, so at every
// moment the bundle's path holds either the whole old tree or the whole new one. One installation or recovery runs
// per bundle at a time (an advisory lock held for the whole operation, released by the kernel if the process dies).
#pragma once

#include "platform/updater/archive.hpp"
#include "platform/updater/error.hpp"
#include "platform/updater/release_layout.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace platform::updater {

// The moments of an installation, in order; reported to an observer for crash tests.
enum class InstallStep {
    Downloaded, // the archive is complete beside the bundle
    Verified, // its signature holds
    Staged, // the release is unpacked and checked beside the bundle
    SwapPending, // the journal is written; the exchange comes next
    Swapped, // the bundle's path holds the new tree; the old tree waits at the staging path
    RemovingOldTree, // the old tree is partly removed
};
[[nodiscard]] std::string_view install_step_name(InstallStep step);
using InstallStepObserver = std::function<void(InstallStep)>;

enum class RecoveryOutcome {
    NothingToDo,
    RolledBack, // an installation stopped before its exchange; its leftovers are gone, the bundle unchanged
    Finished, // an installation stopped after its exchange; the old tree is gone
    InstallationRunning, // another process holds the bundle's lock; nothing was touched
};
[[nodiscard]] std::string_view recovery_outcome_name(RecoveryOutcome outcome);

// Call at start, before anything reads the bundle: finishes or rolls back a half-done installation.
[[nodiscard]] std::expected<RecoveryOutcome, UpdaterError> recover_interrupted_installation(
    const std::filesystem::path& bundle_dir);

struct InstallationSteps {
    // Fill the descriptor (an empty file beside the bundle) with the archive.
    std::function<std::expected<void, UpdaterError>(int fd)> download;
    // Check the archive in the descriptor before anything opens it.
    std::function<std::expected<void, UpdaterError>(int fd)> verify;
    UnpackLimits unpack_limits;
    InstallStepObserver observer;
};

// The staged tree must hold what `layout` names (relative to the bundle) before it replaces the bundle.
[[nodiscard]] std::expected<void, UpdaterError> install_release_bundle(
    const std::filesystem::path& bundle_dir, const ReleaseLayout& layout, const InstallationSteps& steps);

// The exchange itself: after it, `first` names what `second` named and the other way round. Both lie in `dir_fd`.
[[nodiscard]] std::expected<void, UpdaterError> exchange_directory_entries(
    int dir_fd, const char* first, const char* second);

}
