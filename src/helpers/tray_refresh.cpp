/*
 * Keeps the tray's menu and icon in step with `AuthenticationState`. `refresh_tray` wraps a
 * snapshot-then-update closure and passes it to the managed `TrayRefresher`, or runs it directly
 * when none is registered. `update_tray_menu` does the shell work from explicit flags.
 */
#include "src/helpers/tray_refresh.hpp"

#include "platform/log/log.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"

namespace bravik_print_helper::helpers::tray_refresh {

namespace {

// The refresh belongs to the backend supervision and writes under its target.
constexpr platform::log::Target LOG { "bravik_print_helper::plugins::tauri_plugin_process_manager" };

}

void refresh_tray(const platform::shell::AppHandle& app, RefreshWait wait)
{
    // The handle is cloned into the closure because the refresh may run after the caller has
    // returned, and on another thread.
    auto refresh = [app = platform::shell::clone_app_handle(app)] {
        auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app);
        // Without registered authentication state the refresh does nothing and logs nothing.
        if (!auth)
            return;
        // Flags are read when the closure runs, not when it was requested, so requests folded
        // together still show the latest state.
        auto flags = auth->snapshot();
        update_tray_menu(app, flags.logged_in, flags.offline, flags.update_available);
    };
    auto refresher = platform::shell::get_managed_state<tray_helper::TrayRefresher>(app);
    if (!refresher)
        refresh();
    else if (wait == RefreshWait::Yes)
        refresher->request_and_wait(std::move(refresh));
    else
        refresher->request(std::move(refresh));
}

void update_tray_menu(const platform::shell::AppHandle& app, bool logged_in, bool offline, bool update_available)
{
    auto menu = tray_helper::build_tray_menu(app, logged_in, offline, update_available);
    if (!menu) {
        LOG.info("Failed to build tray menu: {}", menu.error());
    } else if (auto tray = platform::shell::find_tray(app, tray_helper::TRAY_ID); !tray) {
        LOG.error("Tray 'main-tray' not found while updating menu");
    } else if (auto set = platform::shell::set_tray_menu(*tray, std::move(*menu)); !set) {
        LOG.info("Failed to update tray menu: {}", set.error());
    } else {
        LOG.info("Updated tray menu");
    }
    // The icon is set even when the menu step failed. For example, offline = false with logged_in
    // = true selects the connected image.
    tray_helper::set_tray_icon(app, offline || !logged_in);
}

}
