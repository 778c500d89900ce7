// The tray's look (icon images, the start-up menu and the state menu) and, later, its windows and actions.
// Menu and icon operations may be called from any thread; the shell hands them to the main thread.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <string>

namespace bravik_print_helper::helpers::tray_helper {

inline constexpr const char* TRAY_ID = "main-tray";
inline constexpr const char* DEVELOPMENT_MODE_VARIABLE = "TAURI_BRAVIK_DEVELOPMENT_MODE";

// Set when the variable exists and its value is valid UTF-8 (the empty value included). Read anew at every call.
[[nodiscard]] bool development_mode_enabled();

[[nodiscard]] std::expected<platform::shell::Menu, std::string> build_initial_tray_menu(const platform::shell::AppHandle& app);
[[nodiscard]] std::expected<platform::shell::Menu, std::string> build_tray_menu(const platform::shell::AppHandle& app,
    bool logged_in, bool offline, bool update_available);
[[nodiscard]] platform::shell::MenuItem update_menu_item_builder();

// The disconnected or the connected image from the resources directory; a transparent 16 x 16 image when the file
// cannot be read or decoded (logged at Error).
[[nodiscard]] platform::shell::Image load_tray_icon(bool disconnected);
void set_tray_icon(const platform::shell::AppHandle& app, bool disconnected);

[[nodiscard]] platform::shell::Image fallback_tray_icon();

}
