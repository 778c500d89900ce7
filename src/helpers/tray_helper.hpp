// The tray's look (icon images, the start-up menu and the state menu) and, later, its windows and actions.
// Menu and icon operations may be called from any thread; the shell hands them to the main thread.
#pragma once

#include "platform/runtime/coalesced_task.hpp"
#include "platform/shell/shell.hpp"

#include <expected>
#include <functional>
#include <string>

namespace bravik_print_helper::helpers::tray_helper {

inline constexpr const char* TRAY_ID = "main-tray";
inline constexpr const char* DEVELOPMENT_MODE_VARIABLE = "TAURI_BRAVIK_DEVELOPMENT_MODE";

// Set when the variable exists and its value is valid UTF-8 (the empty value included). Read anew at every call.
[[nodiscard]] bool development_mode_enabled();

[[nodiscard]] std::expected<platform::shell::Menu, std::string> build_initial_tray_menu(
    const platform::shell::AppHandle& app);
[[nodiscard]] std::expected<platform::shell::Menu, std::string> build_tray_menu(
    const platform::shell::AppHandle& app, bool logged_in, bool offline, bool update_available);
[[nodiscard]] platform::shell::MenuItem update_menu_item_builder();

// The disconnected or the connected image from the resources directory; a transparent 16 x 16 image when the file
// cannot be read or decoded (logged at Error).
[[nodiscard]] platform::shell::Image load_tray_icon(bool disconnected);
void set_tray_icon(const platform::shell::AppHandle& app, bool disconnected);

[[nodiscard]] platform::shell::Image fallback_tray_icon();

// Serialises the tray's refreshes; managed state, registered beside `AuthenticationState`. One refresh runs at a time
// and the requests made meanwhile fold into one more, which reads the flags when it starts: menu and icon always come
// from one state, the latest, however fast states arrive, and a burst costs at most two refreshes.
class TrayRefresher {
public:
    void request(std::function<void()> refresh) { m_refreshes.request(std::move(refresh)); }
    // From a worker only: the refresh needs the main thread.
    void request_and_wait(std::function<void()> refresh) { m_refreshes.request_and_wait(std::move(refresh)); }

private:
    platform::runtime::CoalescedTask m_refreshes;
};

}

namespace bravik_print_helper::helpers::tray_helper {

// Brings the window of `label` to the front, or creates it on `route`. Any thread; creation waits for the main thread.
void show_or_create_window(platform::shell::AppHandle app, const std::string& label, const std::string& route,
    const std::string& title, double width, double height);
// The main window's title for a `DerozOzazeApiUrl` value: the environment word unless it is the production one.
[[nodiscard]] std::string main_window_title(
    const std::optional<std::string>& deroz_ozaze_api_url, std::string_view production_label);
void open_main_window(platform::shell::AppHandle app);

// The tray's click handler (main thread) and the tasks it starts.
void on_tray_menu_event(const platform::shell::AppHandle& app, const std::string& item_id);
// The "quit" item's action, also taken on a termination signal: Info "Quitting...", then `tray_quit_task`.
void start_quit(const platform::shell::AppHandle& app);
void tray_login_task(platform::shell::AppHandle app);
void tray_quit_task(platform::shell::AppHandle app);
void tray_logout_task(platform::shell::AppHandle app);
void open_developer_menu_task(platform::shell::AppHandle app);
void open_main_window_task(platform::shell::AppHandle app);
void open_update_window_task(platform::shell::AppHandle app);

}
