/*
 * Wires the tray application together. `dispatch_command` routes each page command by name: it
 * either answers on the calling thread or moves the command into an async task through
 * `run_as_task`, so network calls block a worker and not the caller. `app_setup` builds the tray
 * and starts the start-up update check as a task. It then uses two marker files in the
 * configuration directory to decide first-run work: enabling launch at login and opening the main
 * window. "bravik.prefs" is created by the auth commands, so this file and auth.cpp share that
 * marker.
 */
#include "src/app.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/updater/error.hpp"
#include "src/commands/auth.hpp"
#include "src/commands/client_settings.hpp"
#include "src/commands/update.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/helpers/updater_helper.hpp"
#include "src/models/auth_state.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace bravik_print_helper {

using namespace platform::shell;

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper" };

// Existence is tested with stat, so any failure, including a permission error, reads as absent and
// makes the first-run step run again.
bool marker_exists(const std::filesystem::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Runs while "autolaunch.prefs" is missing. The marker is created even when enabling failed, so a
// failed enable is not retried on later starts.
void first_run_launch_at_login(const AppHandle& app, const std::filesystem::path& config_dir)
{
    // Anything but a clear "enabled" counts as disabled.
    if (!helpers::launch_at_login::is_enabled(app).value_or(false)) {
        if (auto enabled = helpers::launch_at_login::enable(app); enabled)
            LOG.info("AutoLaunch enabled on first run");
        else
            LOG.error("Failed to enable auto launch: {}", enabled.error());
    }
    // Errors are ignored here; if the directory really could not be made, the open below fails and
    // that failure is logged instead.
    std::error_code ignored;
    std::filesystem::create_directories(config_dir, ignored);
    auto marker = config_dir / "autolaunch.prefs";
    // Creates an empty file, since only its existence matters; O_TRUNC empties any leftover
    // content and O_CLOEXEC keeps the descriptor out of child processes.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOG.error("Failed to create autolaunch.prefs: {}", std::strerror(errno));
        return;
    }
    ::close(fd);
}

}

namespace {

// Network commands move their answer into a task at once; the main thread never waits for the backend.
template<typename Body>
void run_as_task(const AppHandle& app, PageCommand command, Body body)
{
    // The command lives behind a shared pointer that the task's closure captures. When the body
    // returns an expected-like value, the task resolves with the value or rejects with the error.
    // When the body returns void, the command is never answered.
    auto shared = std::make_shared<PageCommand>(std::move(command));
    // The handle is cloned because the task runs after this call has returned and must not rely on
    // the caller's reference.
    platform::runtime::spawn_async_task([app = clone_app_handle(app), shared, body]() mutable {
        auto result = body(app);
        if constexpr (std::is_void_v<decltype(result)>) {
        } else if (result) {
            resolve_command(std::move(*shared), *result);
        } else {
            reject_command(std::move(*shared), result.error());
        }
    });
}

}

// Commands that only read local state answer before returning. login, logout and get_login_url
// return true before any answer exists; their answer comes later from a task.
bool dispatch_command(const AppHandle& app, PageCommand command)
{
    auto const& name = command.name();
    if (name == "login") {
        run_as_task(app, std::move(command), [](const AppHandle& a) { return commands::auth::login(a); });
    } else if (name == "logout") {
        // Logout yields no value, so it is spawned directly and resolves with null whatever the
        // request did; a failed logout is only logged.
        auto shared = std::make_shared<PageCommand>(std::move(command));
        platform::runtime::spawn_async_task([app = clone_app_handle(app), shared] {
            commands::auth::logout(app);
            resolve_command(std::move(*shared), nullptr);
        });
    } else if (name == "get_login_url") {
        run_as_task(app, std::move(command), [](const AppHandle& a) { return commands::auth::get_login_url(a); });
    } else if (name == "get_auth_state") {
        auto state = get_managed_state<models::auth_state::AuthenticationState>(app);
        auto status = commands::auth::get_auth_state(*state, app);
        resolve_command_with_json_text(
            std::move(command), commands::auth::serialize_auth_status(status.logged_in, status.is_initial_login));
    } else if (name == "maybe_handle_first_login") {
        // Runs in place and always resolves with null, whether the marker was created, already
        // present, or could not be written.
        commands::auth::maybe_handle_first_login(app);
        resolve_command(std::move(command), nullptr);
    } else if (name == "get_current_client_settings") {
        auto settings = commands::client_settings::get_current_client_settings(app);
        resolve_command_with_json_text(
            std::move(command), commands::client_settings::serialize_client_settings(settings));
    } else if (name == "set_current_client_settings") {
        // Arguments are read in the order of `keys`: values[0] is the authentication URI,
        // values[1] the API URL and values[2] the update endpoint, matching the parameter order of
        // set_current_client_settings. The first argument that cannot be read rejects the command,
        // and the branch still returns true because the name was handled.
        std::optional<std::string> values[3];
        const char* keys[] = { "authenticationApiUri", "derozOzazeApiUrl", "updateEndpointUri" };
        for (int i = 0; i < 3; ++i) {
            auto value = read_command_argument(command, keys[i]);
            if (!value) {
                reject_command(std::move(command), value.error());
                return true;
            }
            values[i] = std::move(*value);
        }
        // Success restarts the application and leaves the call unanswered.
        auto stored = commands::client_settings::set_current_client_settings(app, values[0], values[1], values[2]);
        if (!stored)
            reject_command(std::move(command), stored.error());
    } else if (name == "start_update") {
        commands::update::start_update(app);
        // Resolves with null once `start_update` returns, whatever the update goes on to report.
        resolve_command(std::move(command), nullptr);
    } else if (name == "reset_current_client_settings") {
        auto reset = commands::client_settings::reset_current_client_settings(app);
        // As with set, success restarts the application and only a failure is answered.
        if (!reset)
            reject_command(std::move(command), reset.error());
    } else {
        // An unknown name is declined here and reported to the caller by returning false.
        decline_command(std::move(command));
        return false;
    }
    return true;
}

// Order matters. A failure of the tray menu, the tray creation or the configuration directory ends
// setup with that error. The update check is spawned before the directory is resolved, so it still
// runs when setup fails afterwards.
std::expected<void, std::string> app_setup(const AppHandle& app)
{
    (void)set_activation_policy(app, ActivationPolicy::Accessory);

    auto menu = helpers::tray_helper::build_initial_tray_menu(app);
    if (!menu)
        return std::unexpected(menu.error());
    TraySpec spec { helpers::tray_helper::TRAY_ID, helpers::tray_helper::load_tray_icon(true), IconIsTemplate::Yes,
        std::move(*menu) };
    auto tray = create_tray(app, std::move(spec), helpers::tray_helper::on_tray_menu_event);
    if (!tray)
        return std::unexpected(tray.error());
    platform::runtime::spawn_async_task([app = clone_app_handle(app)] { startup_update_check_task(app); });

    auto config_dir = resolve_app_config_dir(app);
    if (!config_dir)
        return std::unexpected(config_dir.error());
    // Each marker gates its own first-run step: a missing "autolaunch.prefs" turns on launch at
    // login, and a missing "bravik.prefs" opens the main window on every start until the first
    // login creates it.
    if (!marker_exists(*config_dir / "autolaunch.prefs"))
        first_run_launch_at_login(app, *config_dir);
    if (!marker_exists(*config_dir / "bravik.prefs"))
        helpers::tray_helper::open_main_window(clone_app_handle(app));
    return {};
}

void startup_update_check_task(AppHandle app)
{
    // Each failure is logged as a warning and ends the task. On success only whether a release
    // exists is logged, and nothing is downloaded or installed.
    LOG.info("checking for update...");
    auto updater = helpers::updater_helper::build_updater(app);
    if (!updater) {
        LOG.warn("error building updater: {}", platform::updater::updater_error_text(updater.error()));
        return;
    }
    auto release = helpers::updater_helper::check_for_release(app, *updater);
    if (!release) {
        LOG.warn("error checking for update: {}", platform::updater::updater_error_text(release.error()));
        return;
    }
    LOG.info("is update available: {}", release->has_value() ? "true" : "false");
}

void on_window_destroyed_handler(const AppHandle& app, const std::string& label, const WindowEvent& event)
{
    if (event.kind != WindowEventKind::Destroyed)
        return;
    // The destroyed window may still be listed, so it is excluded by label; each other window adds
    // one. With none left, the application returns to the accessory policy.
    std::size_t others = 0;
    for (auto const& window : list_webview_windows(app))
        others += window.label() != label;
    if (others == 0)
        (void)set_activation_policy(app, ActivationPolicy::Accessory);
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&)
{
    LOG.info("Second instance launched, focusing existing window");
    // Focuses the existing "main" window or opens a new one; the second instance's arguments and
    // working directory are ignored.
    if (auto main = find_webview_window(app, "main"))
        (void)focus_window(*main);
    else
        helpers::tray_helper::open_main_window(clone_app_handle(app));
}

void on_termination_signal(const AppHandle& app, TerminationSignal signal)
{
    // Logs the signal's name, then starts the same quit path as the tray.
    LOG.info("{} received", termination_signal_name(signal));
    helpers::tray_helper::start_quit(app);
}

}
