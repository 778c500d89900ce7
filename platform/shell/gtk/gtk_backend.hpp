// The GTK backend of the application shell: GTK 3 windows with WebKitGTK web views, and a status item through
// Ayatana AppIndicator (StatusNotifierItem on the session bus, menu exported with dbusmenu).
//
// Footprint: WebKitGTK is loaded, from a module of ours, only when the first window is made, and the web context with
// its web and network processes is let go once the last window is destroyed; the next window starts them again.
// A module that cannot be loaded ends the process with status 101 when a window is asked for.
//
// Model: everything runs on the thread that made the backend and then calls `run` (the main thread); only `post`
// and `is_main_thread` may be called elsewhere. The backend owns its web context, windows, status items, menus and
// a private runtime directory for icon files (mode 0700, removed when the backend is destroyed). It keeps no
// bookkeeping beyond what it draws; the core owns labels, ids and policy.
//
// Pages: every window loads "app://localhost/<route>" from `serve_asset` and gets `window.__WINDOW_LABEL__`.
// Navigations off "app://localhost" and new-window requests are refused before anything loads. The channel is
// `window.webkit.messageHandlers.ipc.postMessage(text)` (a string; anything else is rejected without reaching the
// core). Every reply resolves the page's promise with an object: `reply(true, json)` with {"ok": true, "value": v},
// `reply(false, json)` with {"ok": false, "error": e}; the page's invoke resolves with v or rejects with e.
// Only the first reply counts; a reply dropped unanswered answers {"ok": false, "error": <a text>}. A reply may be
// called from any thread (it is carried to the main thread). Only the top frame of an app-origin page has the channel;
// frames inside it have none, and frames of other origins are refused by the view's content security policy.
//
// Callbacks: `on_menu_click` comes from the main queue after the click, never from inside the menu's own event
// handling. `on_window_destroyed` comes from GTK's "destroy" signal: for `destroy_window` that is before it returns.
#pragma once

#include "platform/shell/backend.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform::shell::gtk {

struct GtkBackendOptions {
    // The indicator id of the first status item (the tray of the application) and the prefix of the runtime
    // directory's name, e.g. "bravik-print-helper".
    std::string application_id;
    // Where the runtime directory is made; empty: $XDG_RUNTIME_DIR (GLib's user runtime directory).
    std::filesystem::path runtime_parent;
    // The web-view module; empty: its place beside the executable, "<bin>/../lib/" (see webview_loader.hpp).
    std::filesystem::path webview_module {};
};

// How one status item is exported, for tools and tests that read it over D-Bus.
struct TrayExport {
    std::string indicator_id;
    // "/org/ayatana/NotificationItem/<indicator id with every non-alphanumeric byte as '_'>"; the menu is at
    // "<object_path>/Menu".
    std::string object_path;
    // The session bus connection's unique name that serves the item.
    std::string bus_name;
    std::filesystem::path icon_path;
    IconIsTemplate icon_is_template = IconIsTemplate::No;
};

class GtkBackend : public Backend {
public:
    // Tracked only: Linux desktops have no Dock.
    [[nodiscard]] virtual ActivationPolicy activation_policy() const = 0;
    [[nodiscard]] virtual std::optional<TrayExport> tray_export(const std::string& tray_id) const = 0;
    // Empty until the first icon file is written.
    [[nodiscard]] virtual std::filesystem::path runtime_dir() const = 0;
};

// Initialises GTK on the calling thread, which must be the one that later calls `run`. Fails when no display can be
// opened. The first status item gets `application_id` as indicator id, later ones "<application_id>-<tray id>".
[[nodiscard]] std::expected<std::unique_ptr<GtkBackend>, std::string> make_gtk_backend(GtkBackendOptions options);

}
