// The updater as a service of the application shell: its settings (from the configuration record) kept in the
// application's managed state, and the pages' command "plugin:updater|check", which always asks the configured
// endpoints.
//
// Model: the settings are fixed at registration and only read afterwards, from any thread. The page command runs its
// check on a task of the async runtime and answers from there, so the main thread never waits for the network.
#pragma once

#include "platform/semver/semver.hpp"
#include "platform/shell/shell.hpp"
#include "platform/updater/updater.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::updater {

struct UpdaterServiceSettings {
    std::vector<std::string> endpoints;
    std::string pubkey_base64;
    semver::SemanticVersion current_version;
    // The installed bundle that an installation replaces, and its main executable relative to it.
    std::filesystem::path bundle_dir;
    std::filesystem::path main_executable;
    // Test builds and tests only: trust exactly these certificate authorities instead of the system's store.
    std::optional<std::filesystem::path> test_ca_file;
};

inline constexpr std::string_view UPDATER_CHECK_COMMAND = "plugin:updater|check";

void register_updater_service(shell::AppBuilder& builder, UpdaterServiceSettings settings);

// The registered settings; null when the service was not registered.
[[nodiscard]] std::shared_ptr<const UpdaterServiceSettings> updater_service_settings(const shell::AppHandle& app);

// A builder with the configured endpoints and key, and the test trust when the settings carry one.
[[nodiscard]] UpdaterBuilder create_updater_builder(const UpdaterServiceSettings& settings);

// The answer of "plugin:updater|check": null, or {"version", "currentVersion", "date", "body"} with null for a date
// or notes the manifest does not give.
[[nodiscard]] nlohmann::json release_check_answer(const std::optional<Release>& release);

}
