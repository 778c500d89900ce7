// Bringing the tray up to date with the flags of `AuthenticationState`: used by the backend's state lines (the
// process-manager plugin, which re-exports these names) and by the update check, so it lives below both.
//
// Threads: `update_tray_menu` runs on workers (and the main thread); the shell hands its menu and icon calls to the
// main thread. No lock of `AuthenticationState` is held across a shell call.
#pragma once

#include "platform/shell/shell.hpp"

namespace bravik_print_helper::helpers::tray_refresh {

// Rebuilds menu and icon from the given flags, at once, on the calling thread.
void update_tray_menu(const platform::shell::AppHandle& app, bool logged_in, bool offline, bool update_available);

enum class RefreshWait { No, Yes };
// Brings menu and icon to the flags of the managed `AuthenticationState` as they are when the refresh runs, through
// the managed `TrayRefresher` (at once on the calling thread when none is registered). `RefreshWait::Yes` returns once
// a refresh that started after the call has ended: from a worker only.
void refresh_tray(const platform::shell::AppHandle& app, RefreshWait wait = RefreshWait::No);

}
