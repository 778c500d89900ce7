// Tray, menu, window and event operations of the shell. Each hops to the main thread as the header says.
#include "platform/shell/core.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr log::Target LOG { "platform::shell" };

// result and op are captured by reference. This relies on run_sync returning only after the task
// ran or was refused. A refused hand-over returns run_sync's own error text.
template<typename T>
std::expected<T, std::string> on_main(const AppHandle& app, std::function<std::expected<T, std::string>()> op)
{
    std::expected<T, std::string> result = std::unexpected(std::string("the event loop is not running"));
    auto posted = app.core().run_sync([&] { result = op(); });
    if (!posted)
        return std::unexpected(posted.error());
    return result;
}

// The backend validates the item on the main thread. On success the item comes back unchanged, and
// no backend object is kept.
std::expected<MenuItem, std::string> make_item(const AppHandle& app, MenuItem item)
{
    return on_main<MenuItem>(app, [&]() -> std::expected<MenuItem, std::string> {
        if (auto ok = app.core().backend().validate_menu_item(item); !ok)
            return std::unexpected(ok.error());
        return item;
    });
}

// app and label are copied into the task because it runs later, after the caller's Window may be
// gone. The backend's result is discarded, so an error here only means the post failed.
std::expected<void, std::string> queue_window_op(
    const Window& window, std::expected<void, std::string> (Backend::*op)(const std::string&))
{
    auto app = window.app();
    auto label = window.label();
    if (!app.core().post([app, label, op] { (void)(app.core().backend().*op)(label); }))
        return std::unexpected(std::string("the event loop is not running"));
    return {};
}

// The lookup order is an absolute variable, then an absolute HOME, then the passwd entry of the
// real user id, then an error. For example, with XDG_CONFIG_HOME unset and HOME=/home/u the result
// is /home/u/.config.
std::expected<std::filesystem::path, std::string> xdg_base(const char* variable, const char* fallback)
{
    // Relative values are invalid by the XDG rules and are ignored.
    if (const char* value = std::getenv(variable); value && value[0] == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
        struct passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/')
        return std::unexpected(std::string("the home directory cannot be determined"));
    return std::filesystem::path(home) / fallback;
}

}

// ---- Directories ------------------------------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> app_config_dir_for(std::string_view identifier)
{
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base)
        return base;
    // The identifier is appended as given, e.g. base /home/u/.config and identifier "id" give
    // /home/u/.config/id.
    return *base / std::string(identifier);
}

std::expected<std::filesystem::path, std::string> app_log_dir_for(std::string_view identifier)
{
    auto base = xdg_base("XDG_STATE_HOME", ".local/state");
    if (!base)
        return base;
    // With XDG_STATE_HOME unset, HOME=/home/u and identifier "id", the result is
    // /home/u/.local/state/id/logs.
    return *base / std::string(identifier) / "logs";
}

std::expected<std::filesystem::path, std::string> resolve_app_config_dir(const AppHandle& app)
{
    return app_config_dir_for(app.core().config().identifier);
}

std::expected<std::filesystem::path, std::string> resolve_app_log_dir(const AppHandle& app)
{
    return app_log_dir_for(app.core().config().identifier);
}

// ---- Menus and tray ---------------------------------------------------------------------------------------------

std::expected<MenuItem, std::string> create_menu_item(
    const AppHandle& app, std::string id, std::string text, bool enabled)
{
    return make_item(app, MenuItem { MenuItem::Kind::Plain, std::move(id), std::move(text), enabled, false });
}

std::expected<MenuItem, std::string> create_check_menu_item(
    const AppHandle& app, std::string id, std::string text, bool enabled, bool checked)
{
    return make_item(app, MenuItem { MenuItem::Kind::Check, std::move(id), std::move(text), enabled, checked });
}

std::expected<MenuItem, std::string> create_menu_separator(const AppHandle& app)
{
    // A separator has an empty id and text and is enabled, and it still goes through backend
    // validation.
    return make_item(app, MenuItem { MenuItem::Kind::Separator, {}, {}, true, false });
}

// There is no hop to the main thread and no validation here, and this never fails. The items were
// validated when each was created.
std::expected<Menu, std::string> build_menu(const AppHandle&, std::vector<MenuItem> items)
{
    return Menu { std::move(items) };
}

std::expected<Tray, std::string> create_tray(const AppHandle& app, TraySpec spec, MenuEventHandler on_menu_event)
{
    // The lock is released around the backend call. Because this closure runs on the main thread,
    // two creations cannot interleave between the id check and the insert.
    return on_main<Tray>(app, [&]() -> std::expected<Tray, std::string> {
        auto& core = app.core();
        {
            std::lock_guard lock(core.m_mutex);
            if (core.m_trays.contains(spec.id))
                return std::unexpected(fmt::format("a tray with id `{}` already exists", spec.id));
        }
        if (auto ok = core.backend().create_tray(spec); !ok)
            return std::unexpected(ok.error());
        std::lock_guard lock(core.m_mutex);
        // m_trays maps each tray id to its menu event handler. A failed backend creation leaves no
        // entry.
        core.m_trays[spec.id] = std::move(on_menu_event);
        return Tray(app, spec.id);
    });
}

// This only checks that the id is registered. Nothing is sent to the backend.
std::optional<Tray> find_tray(const AppHandle& app, std::string_view id)
{
    std::lock_guard lock(app.core().m_mutex);
    if (!app.core().m_trays.contains(std::string(id)))
        return std::nullopt;
    return Tray(app, std::string(id));
}

std::expected<void, std::string> set_tray_menu(const Tray& tray, Menu menu)
{
    return on_main<void>(tray.app(), [&] { return tray.app().core().backend().set_tray_menu(tray.id(), menu); });
}

std::expected<void, std::string> set_icon_of_tray(const Tray& tray, Image icon)
{
    // The icon is always passed as IconIsTemplate::No, even when the tray was created with a
    // template icon.
    return on_main<void>(
        tray.app(), [&] { return tray.app().core().backend().set_tray_icon(tray.id(), icon, IconIsTemplate::No); });
}

// ---- Windows ----------------------------------------------------------------------------------------------------

std::expected<Window, std::string> build_webview_window(const AppHandle& app, WindowSpec spec)
{
    // This follows the same pattern as create_tray: check the label under the lock, call the
    // backend unlocked, then record the label only after the backend succeeded.
    return on_main<Window>(app, [&]() -> std::expected<Window, std::string> {
        auto& core = app.core();
        {
            std::lock_guard lock(core.m_mutex);
            if (std::ranges::find(core.m_windows, spec.label) != core.m_windows.end())
                return std::unexpected(fmt::format("a webview with label `{}` already exists", spec.label));
        }
        if (auto ok = core.backend().create_window(spec); !ok)
            return std::unexpected(ok.error());
        std::lock_guard lock(core.m_mutex);
        // m_windows keeps creation order, which list_webview_windows returns.
        core.m_windows.push_back(spec.label);
        return Window(app, spec.label);
    });
}

std::optional<Window> find_webview_window(const AppHandle& app, std::string_view label)
{
    std::lock_guard lock(app.core().m_mutex);
    if (std::ranges::find(app.core().m_windows, label) == app.core().m_windows.end())
        return std::nullopt;
    return Window(app, std::string(label));
}

// This returns a snapshot taken under the lock. Windows built or removed later do not change it.
std::vector<Window> list_webview_windows(const AppHandle& app)
{
    std::lock_guard lock(app.core().m_mutex);
    std::vector<Window> windows;
    for (auto const& label : app.core().m_windows)
        windows.emplace_back(app, label);
    return windows;
}

std::expected<void, std::string> unminimize_window(const Window& window)
{
    return queue_window_op(window, &Backend::unminimize_window);
}

std::expected<void, std::string> show_window(const Window& window)
{
    return queue_window_op(window, &Backend::show_window);
}

std::expected<void, std::string> focus_window(const Window& window)
{
    return queue_window_op(window, &Backend::focus_window);
}

std::expected<void, std::string> destroy_window(const Window& window)
{
    return queue_window_op(window, &Backend::destroy_window);
}

// ---- Events -----------------------------------------------------------------------------------------------------

std::uint64_t listen_event(const AppHandle& app, std::string event, EventListener listener)
{
    std::lock_guard lock(app.core().m_mutex);
    auto id = app.core().m_next_listener_id++;
    // An empty window label marks an in-process listener. Ids come from a counter, so each call
    // gets a fresh id.
    app.core().m_listeners.push_back({ id, std::move(event), {}, std::move(listener) });
    return id;
}

void unlisten_event(const AppHandle& app, std::uint64_t id)
{
    std::lock_guard lock(app.core().m_mutex);
    // An unknown id removes nothing.
    std::erase_if(app.core().m_listeners, [&](auto const& l) { return l.id == id; });
}

void emit_event_to_all_windows(const AppHandle& app, std::string_view event, const nlohmann::json& payload)
{
    // Matching listeners are copied under the lock and called with it released. A callback may
    // therefore listen, unlisten or emit again without deadlock, and a listener removed after the
    // copy still gets this event.
    std::vector<AppCore::Listener> targets;
    {
        std::lock_guard lock(app.core().m_mutex);
        for (auto const& l : app.core().m_listeners)
            if (l.event == event)
                targets.push_back(l);
    }
    for (auto const& target : targets) {
        // An in-process listener runs synchronously on the emitting thread. A page listener gets a
        // script built with its id, which is evaluated later on the main thread in its window. A
        // failed post is ignored.
        if (target.callback) {
            log::guarded(
                LOG, [&] { return fmt::format("listener of {}", event); }, [&] { target.callback(payload); });
            continue;
        }
        auto script = page_event_script(event, target.id, payload);
        (void)app.core().post([app, label = target.window_label, script = std::move(script)] {
            app.core().backend().evaluate_script(label, script);
        });
    }
}

}
