// Backend supervision: the process-manager plugin, the backend's state lines and the tray refresh they cause.
// `update_tray_menu` runs on workers (and the main thread); the shell hands its menu and icon calls to the main thread.
#pragma once

#include "platform/shell/shell.hpp"
#include "src/models/auth_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace bravik_print_helper::plugins::tauri_plugin_process_manager {

enum class TrayState : int { LoggedIn = 0, LoggedOut = 1, CheckForUpdate = 2, Offline = 3 };

inline constexpr std::string_view STATE_LINE_PREFIX = "Bravik";
inline constexpr std::string_view STATE_LINE_SEPARATOR = "::";

[[nodiscard]] std::string_view tray_state_name(TrayState state);
[[nodiscard]] std::optional<TrayState> parse_tray_state_line(std::string_view line);
// The JSON string of the state's name, quotation marks included.
[[nodiscard]] std::string serialize_tray_state(TrayState state);

void apply_tray_state(TrayState state, models::auth_state::AuthenticationState& auth, const platform::shell::AppHandle& app);
void update_tray_menu(const platform::shell::AppHandle& app, bool logged_in, bool offline, bool update_available);

// The plugin's event hook: refuses exit requests that carry no code, so closing the last window keeps the tray.
void keep_alive_on_exit_request(const platform::shell::AppHandle& app, platform::shell::RunEvent& event);

}
