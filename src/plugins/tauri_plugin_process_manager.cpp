#include "src/plugins/tauri_plugin_process_manager.hpp"

#include "platform/log/log.hpp"
#include "src/helpers/tray_helper.hpp"

namespace bravik_print_helper::plugins::tauri_plugin_process_manager {

namespace {
constexpr platform::log::Target LOG { "bravik_print_helper::plugins::tauri_plugin_process_manager" };
}

std::string_view tray_state_name(TrayState state)
{
    switch (state) {
    case TrayState::LoggedIn: return "LoggedIn";
    case TrayState::LoggedOut: return "LoggedOut";
    case TrayState::CheckForUpdate: return "CheckForUpdate";
    case TrayState::Offline: return "Offline";
    }
    return "CheckForUpdate";
}

std::optional<TrayState> parse_tray_state_line(std::string_view line)
{
    if (!line.starts_with(STATE_LINE_PREFIX))
        return std::nullopt;
    auto first = line.find(STATE_LINE_SEPARATOR);
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = line.find(STATE_LINE_SEPARATOR, first + STATE_LINE_SEPARATOR.size());
    if (second == std::string_view::npos)
        return std::nullopt;
    auto piece = line.substr(second + STATE_LINE_SEPARATOR.size());
    if (auto third = piece.find(STATE_LINE_SEPARATOR); third != std::string_view::npos)
        piece = piece.substr(0, third);
    if (piece.find("Offline") != std::string_view::npos)
        return TrayState::Offline;
    if (piece.find("CheckForUpdate") != std::string_view::npos)
        return TrayState::CheckForUpdate;
    if (piece.find("LoggedOut") != std::string_view::npos)
        return TrayState::LoggedOut;
    if (piece.find("LoggedIn") != std::string_view::npos)
        return TrayState::LoggedIn;
    return TrayState::CheckForUpdate;
}

std::string serialize_tray_state(TrayState state)
{
    return fmt::format("\"{}\"", tray_state_name(state));
}

void apply_tray_state(TrayState state, models::auth_state::AuthenticationState& auth, const platform::shell::AppHandle& app)
{
    auto flags = auth.with_lock([&](models::auth_state::AuthFlags& f) {
        switch (state) {
        case TrayState::LoggedIn: f.logged_in = true; f.offline = false; break;
        case TrayState::LoggedOut: f.logged_in = false; f.offline = false; break;
        case TrayState::Offline: f.logged_in = true; f.offline = true; break;
        case TrayState::CheckForUpdate: break;
        }
        return f;
    });
    if (state != TrayState::CheckForUpdate)
        update_tray_menu(app, flags.logged_in, flags.offline, flags.update_available);
}

void update_tray_menu(const platform::shell::AppHandle& app, bool logged_in, bool offline, bool update_available)
{
    auto menu = helpers::tray_helper::build_tray_menu(app, logged_in, offline, update_available);
    if (!menu) {
        LOG.info("Failed to build tray menu: {}", menu.error());
    } else if (auto tray = platform::shell::find_tray(app, helpers::tray_helper::TRAY_ID); !tray) {
        LOG.error("Tray 'main-tray' not found while updating menu");
    } else if (auto set = platform::shell::set_tray_menu(*tray, std::move(*menu)); !set) {
        LOG.info("Failed to update tray menu: {}", set.error());
    } else {
        LOG.info("Updated tray menu");
    }
    helpers::tray_helper::set_tray_icon(app, offline || !logged_in);
}

void keep_alive_on_exit_request(const platform::shell::AppHandle&, platform::shell::RunEvent& event)
{
    if (auto* exit = std::get_if<platform::shell::ExitRequested>(&event); exit && !exit->code)
        platform::shell::prevent_exit(event);
}

}
