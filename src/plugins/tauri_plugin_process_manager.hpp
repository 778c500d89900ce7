// Backend supervision: the process-manager plugin, the backend's state lines and the tray refresh they cause.
//
// Threads: the plugin's setup runs once on the main thread before the event loop starts; it starts the backend and
// two detached tasks on the async runtime, the output listener (until the backend's output ends, then it ends the
// application) and the health monitor (for the life of the process). `update_tray_menu` (src/helpers/tray_refresh) runs
// on workers (and the main thread); the shell hands its menu and icon calls to the main thread. No lock of
// `AuthenticationState` is held across a request, a pause or a shell call.
//
// Floods: the listener never waits for the tray or for an update check. Each state line sets the flags, emits its
// event and writes its record at once; the tray refresh goes through the managed `TrayRefresher` and the update checks
// through one coalescing task of the listener (one running, one owed), so a burst of lines costs a bounded amount of
// tray and network work and the tray ends on the last state.
#pragma once

#include "platform/shell/shell.hpp"
#include "platform/sidecar/sidecar.hpp"
#include "src/helpers/backend_endpoint.hpp"
#include "src/helpers/tray_refresh.hpp"
#include "src/models/auth_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bravik_print_helper::plugins::tauri_plugin_process_manager {

enum class TrayState : int { LoggedIn = 0, LoggedOut = 1, CheckForUpdate = 2, Offline = 3 };

inline constexpr std::string_view STATE_LINE_PREFIX = "Bravik";
inline constexpr std::string_view STATE_LINE_SEPARATOR = "::";
inline constexpr std::string_view PLUGIN_NAME = "child_process_manager_plugin";
inline constexpr std::string_view TRAY_STATE_EVENT = "tauri_ipc_event";

using helpers::backend_endpoint::BACKEND_PORT;
inline constexpr std::chrono::milliseconds SHUTDOWN_REQUEST_TIMEOUT { 30'000 };
inline constexpr std::chrono::milliseconds HEALTH_RETRY_DELAY { 750 };
inline constexpr std::chrono::milliseconds OFFLINE_POLL_INTERVAL { 5'000 };

// Runs as a detached task after every state line; given a copy of the application handle.
using UpdateCheckHook = std::function<void(const platform::shell::AppHandle&)>;

// What the application uses is the default of every member; tests shorten the waits and move the port.
struct SupervisionOptions {
    std::uint16_t backend_port = BACKEND_PORT;
    std::chrono::milliseconds shutdown_request_timeout = SHUTDOWN_REQUEST_TIMEOUT;
    std::chrono::milliseconds health_retry_delay = HEALTH_RETRY_DELAY;
    std::chrono::milliseconds offline_poll_interval = OFFLINE_POLL_INTERVAL;
    // The update check that follows each state line; when empty (tests), the listener starts none.
    UpdateCheckHook check_updates_and_refresh_tray;
    // Ends the health monitor at its next request or pause. The application never requests it: there the monitor runs
    // until the process ends.
    std::stop_token health_monitor_stop;
};

[[nodiscard]] std::string_view tray_state_name(TrayState state);
[[nodiscard]] std::optional<TrayState> parse_tray_state_line(std::string_view line);
// The JSON string of the state's name, quotation marks included.
[[nodiscard]] std::string serialize_tray_state(TrayState state);

// Sets the flags of `auth` (the application's managed state) and, unless the state is `CheckForUpdate`, asks for a
// tray refresh without waiting for it.
void apply_tray_state(
    TrayState state, models::auth_state::AuthenticationState& auth, const platform::shell::AppHandle& app);

// The tray refresh that state lines ask for; it lives in helpers, where the update check uses it too.
using helpers::tray_refresh::refresh_tray;
using helpers::tray_refresh::RefreshWait;
using helpers::tray_refresh::update_tray_menu;

// The plugin's event hook: refuses exit requests that carry no code, so closing the last window keeps the tray.
void keep_alive_on_exit_request(const platform::shell::AppHandle& app, platform::shell::RunEvent& event);

// "http://localhost:<port><path>".
[[nodiscard]] std::string backend_url(std::uint16_t port, std::string_view path);

// The plugin "child_process_manager_plugin": setup `process_manager_setup`, event hook `keep_alive_on_exit_request`.
[[nodiscard]] platform::shell::Plugin process_manager_plugin(std::string program_name, SupervisionOptions options = {});

// Builds the backend's environment, asks a stale backend to shut down, starts `program_name` from the executable's
// directory and the two supervising tasks. An error text starts with the fixed message of the failure.
[[nodiscard]] std::expected<void, std::string> process_manager_setup(
    const std::string& program_name, const platform::shell::AppHandle& app, const SupervisionOptions& options = {});

// RES_DIR, APP_DIR, BIN_DIR, LOG_DIR and APP_VER.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> backend_environment(
    const platform::shell::AppHandle& app);

// POST /shutdown, blocking for at most `time_limit`. The backend ends without answering, so no answer is the good case.
void stop_stale_backend(std::uint16_t port, std::chrono::milliseconds time_limit);

// Handles the backend's output events one at a time until the stream ends, then ends the application with 0. The
// update checks it starts run one at a time, and those asked for meanwhile fold into one more.
void backend_output_listener_task(platform::shell::AppHandle app, platform::sidecar::SidecarEventReceiver events,
    UpdateCheckHook check_updates_and_refresh_tray = {});

// Waits for GET /ping to answer 2xx, asks once to reconnect, then asks again after every look at `offline` that finds
// it set. Returns only when `options.health_monitor_stop` is requested.
void backend_health_monitor_task(platform::shell::AppHandle app, SupervisionOptions options = {});

}
