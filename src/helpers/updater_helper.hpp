// The tray application's updaters and its update checks: `build_updater` (the one place that makes an updater, with
// the endpoint override of the client settings), the check after every state line and the `update_available` flag.
//
// Model: everything here runs on tasks of the async runtime, never on the main thread: it reads the settings files
// and waits for the network. The flag is compared and stored under the lock of `AuthenticationState`, which is held for
// nothing else; the tray is rebuilt after the lock is released.
#pragma once

#include "platform/shell/shell.hpp"
#include "platform/updater/updater.hpp"
#include "src/models/auth_state.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <utility>

namespace bravik_print_helper::helpers::updater_helper {

inline constexpr std::string_view MAIN_EXECUTABLE = "bin/bravik-print-helper";
// Without it no window opens, the update page included, so no later update could be offered.
inline constexpr std::string_view WEBVIEW_HOST = "lib/bph-webview-host";

// The bundle that an installation replaces: the directory two levels above the program, when the program lies at
// <bundle>/bin/bravik-print-helper. A program elsewhere (a build tree, say) has no bundle, and nothing is replaced.
[[nodiscard]] std::optional<std::filesystem::path> installed_bundle_dir(const std::filesystem::path& executable);

// What a release of the application must hold before it replaces the bundle (the updater adds its own module).
[[nodiscard]] platform::updater::ReleaseLayout release_layout(const std::filesystem::path& main_executable);

// An updater from the configuration record's settings; `UpdateEndpointUri` replaces the endpoints when it is an
// absolute URL (and fails the build when its scheme is not https).
[[nodiscard]] std::expected<platform::updater::Updater, platform::updater::UpdaterError> build_updater(
    const platform::shell::AppHandle& app);

// The check every caller makes: the registered settings' running version and main executable. Call it with an updater
// from `build_updater`, which implies registered settings.
[[nodiscard]] std::expected<std::optional<platform::updater::Release>, platform::updater::UpdaterError>
check_for_release(const platform::shell::AppHandle& app, const platform::updater::Updater& updater);

// Started after state lines (one at a time, see the output listener): checks, stores the outcome in
// `update_available` and, when the flag changed, rebuilds the tray and waits for it.
void check_updates_and_refresh_tray(platform::shell::AppHandle app);

// Nothing when the flag already holds `available`; otherwise stores it and gives (`logged_in`, `offline`) as they
// were under the same lock.
[[nodiscard]] std::optional<std::pair<bool, bool>> set_update_available(
    models::auth_state::AuthenticationState& auth, bool available);

}
