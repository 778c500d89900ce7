// Model: see updater_helper.hpp.
#include "src/helpers/updater_helper.hpp"

#include "platform/log/log.hpp"
#include "platform/updater/shell_service.hpp"
#include "platform/updater/url.hpp"
#include "src/helpers/resource_helper.hpp"
#include "src/helpers/tray_refresh.hpp"

namespace bravik_print_helper::helpers::updater_helper {

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::helpers::updater_helper" };
// The per-line check belongs to the backend supervision and writes under its target.
constexpr platform::log::Target CHECK_LOG { "bravik_print_helper::plugins::tauri_plugin_process_manager" };

using platform::updater::UpdaterError;
using platform::updater::UpdaterErrorKind;

}

std::optional<std::filesystem::path> installed_bundle_dir(const std::filesystem::path& executable)
{
    auto bin = executable.parent_path();
    // Compares file names only. For example, /opt/x/bin/bravik-print-helper gives the bundle
    // /opt/x.
    if (executable.filename() != std::filesystem::path(MAIN_EXECUTABLE).filename() || bin.filename() != "bin")
        return std::nullopt;
    auto bundle = bin.parent_path();
    // A relative bin/bravik-print-helper leaves an empty parent, and /bin/bravik-print-helper
    // leaves "/", which equals its own root path; both are refused.
    if (bundle.empty() || bundle == bundle.root_path())
        return std::nullopt;
    return bundle;
}

platform::updater::ReleaseLayout release_layout(const std::filesystem::path& main_executable)
{
    // Besides the main executable, only `WEBVIEW_HOST` is required.
    return { .main_executable = main_executable, .executables = { std::filesystem::path(WEBVIEW_HOST) } };
}

std::expected<platform::updater::Updater, UpdaterError> build_updater(const platform::shell::AppHandle& app)
{
    auto override_text = resource_helper::load_client_options(app).UpdateEndpointUri;
    std::optional<platform::updater::ParsedUrl> override_url;
    if (override_text) {
        // An unparsable override is logged and then ignored, so the updater falls back to the
        // configured endpoints instead of failing.
        if (auto parsed = platform::updater::parse_url(*override_text); parsed)
            override_url = std::move(*parsed);
        else
            LOG.warn("invalid update endpoint uri {}: {}", *override_text, parsed.error());
    }

    auto settings = platform::updater::updater_service_settings(app);
    if (!settings)
        return std::unexpected(
            UpdaterError { UpdaterErrorKind::InvalidEndpoint, "the updater service is not registered" });
    auto builder = platform::updater::create_updater_builder(*settings);
    if (override_url) {
        // The single override URL replaces every configured endpoint; if replacing fails, the
        // whole build fails with that error.
        if (auto replaced = platform::updater::set_update_endpoints(builder, { override_url->text }); !replaced)
            return std::unexpected(replaced.error());
    }
    return platform::updater::finish_updater_builder(std::move(builder));
}

std::expected<std::optional<platform::updater::Release>, UpdaterError> check_for_release(
    const platform::shell::AppHandle& app, const platform::updater::Updater& updater)
{
    // A built updater implies registered settings: both come from the same managed state.
    auto settings = platform::updater::updater_service_settings(app);
    // Version and main executable both come from the same registered settings record.
    return platform::updater::check_for_update(updater, settings->current_version, settings->main_executable);
}

void check_updates_and_refresh_tray(platform::shell::AppHandle app)
{
    CHECK_LOG.info("Checking for updates...");
    // Stays false when the build or the check fails, so a failure also clears an earlier true
    // flag.
    bool available = false;
    if (auto updater = build_updater(app); !updater) {
        // A build failure is logged at Debug, while a failed check is logged at Info.
        CHECK_LOG.debug("Failed to build updater: {}", platform::updater::updater_error_text(updater.error()));
    } else if (auto release = check_for_release(app, *updater); !release) {
        CHECK_LOG.info("Update check failed: {}", platform::updater::updater_error_text(release.error()));
    } else {
        CHECK_LOG.info("Update check complete");
        available = release->has_value();
    }

    auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app);
    // Without authentication state the outcome is neither stored nor shown.
    if (!auth)
        return;
    // The refresh shows the flags as they are when it runs: a state line that came meanwhile is not undone.
    if (set_update_available(*auth, available))
        tray_refresh::refresh_tray(app, tray_refresh::RefreshWait::Yes);
}

std::optional<std::pair<bool, bool>> set_update_available(models::auth_state::AuthenticationState& auth, bool available)
{
    // Comparing and storing inside one locked call stops two concurrent checks from both seeing a
    // change.
    return auth.with_lock([available](models::auth_state::AuthFlags& flags) -> std::optional<std::pair<bool, bool>> {
        // When the flag is unchanged the result is empty, so the caller skips the tray rebuild and
        // repeated identical outcomes cost nothing.
        if (flags.update_available == available)
            return std::nullopt;
        flags.update_available = available;
        return std::pair { flags.logged_in, flags.offline };
    });
}

}
