// The GTK backend of the application shell: GTK 3 windows with WebKitGTK web views, and a status item through
// Ayatana AppIndicator (StatusNotifierItem on the session bus, menu exported with dbusmenu).
//
// Footprint: the windows and their web views live in a host process of ours ("<bin>/../lib/bph-webview-host", see
// webview_launcher.hpp), started for the first window and ended after the last one, so this process never maps
// WebKitGTK and a closed window gives all of its memory back; the next window starts a new host. A host that cannot
// be started (missing, not executable, of another build) ends this process with status 101 when a window is asked
// for. A host that dies with windows open is logged as an error and each of its windows is reported destroyed.
//
// Model: everything runs on the thread that made the backend and then calls `run` (the main thread); only `post`
// and `is_main_thread` may be called elsewhere. The backend owns its status items, menus, the host process and a
// private runtime directory for icon files (mode 0700, made again when it went away, removed when the backend is
// destroyed). It keeps no
// bookkeeping beyond what it draws and which host window holds which label; the core owns labels, ids and policy.
// `create_window` waits for the host's answer (at most 20 s, host start included); every other window operation is
// sent without waiting.
//
// Pages: every window loads "app://localhost/<route>" from `serve_asset` (asked in this process, answered to the
// host) and gets `window.__WINDOW_LABEL__`. Navigations off "app://localhost" and new-window requests are refused
// before anything loads. The channel is `window.webkit.messageHandlers.ipc.postMessage(text)` (a string; anything
// else is rejected without reaching the core). Every reply resolves the page's promise with an object:
// `reply(true, json)` with {"ok": true, "value": v}, `reply(false, json)` with {"ok": false, "error": e}; the page's
// invoke resolves with v or rejects with e. Only the first reply counts; a reply dropped unanswered answers
// {"ok": false, "error": <a text>}. A reply may be called from any thread (it is carried to the main thread). Only the
// top frame of an app-origin page has the channel; frames inside it have none, and frames of other origins are
// refused by the view's content security policy.
//
// Callbacks: `on_menu_click` comes from the main queue after the click, never from inside the menu's own event
// handling. `on_window_destroyed` for `destroy_window` comes before it returns; for a window the user closed, or one
// lost with its host, from the loop.
#pragma once

#include "platform/shell/backend.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::shell::gtk {

struct GtkBackendOptions {
    // The indicator id of the first status item (the tray of the application) and the prefix of the runtime
    // directory's name, e.g. "bravik-print-helper".
    std::string application_id;
    // Where the runtime directory is made; empty: the user's runtime directory, the one the single-instance guard uses
    // (platform/runtime_dir).
    std::filesystem::path runtime_parent;
    // The web-view host executable; empty: its place beside the executable, "<bin>/../lib/" (see
    // webview_launcher.hpp).
    std::filesystem::path webview_host {};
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

// What a window's web view shows, as WebKit drew it: 32-bit ARGB pixels (alpha in the high byte), rows top to bottom.
struct WindowSnapshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
};
using SnapshotDone = std::function<void(std::expected<WindowSnapshot, std::string>)>;

class GtkBackend : public Backend {
public:
    // Draws the window's web view, for tests and tools; `done` runs once, on the main thread, also when the window or
    // its host goes first. Main thread.
    virtual void snapshot_window(const std::string& label, SnapshotDone done) = 0;
    // Tracked only: Linux desktops have no Dock.
    [[nodiscard]] virtual ActivationPolicy activation_policy() const = 0;
    [[nodiscard]] virtual std::optional<TrayExport> tray_export(const std::string& tray_id) const = 0;
    // Empty until the first icon file is written, and again once the loop has ended (the directory is removed then).
    [[nodiscard]] virtual std::filesystem::path runtime_dir() const = 0;
};

// Initialises GTK on the calling thread, which must be the one that later calls `run`. Fails when no display can be
// opened. The first status item gets `application_id` as indicator id, later ones "<application_id>-<tray id>".
[[nodiscard]] std::expected<std::unique_ptr<GtkBackend>, std::string> make_gtk_backend(GtkBackendOptions options);

}
