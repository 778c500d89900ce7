// The interface between the platform-neutral shell core and one windowing backend (GTK or headless).
//
// Threads: `run` is called on the thread that becomes the main thread and returns when the loop ends. `post` and
// `is_main_thread` may be called from any thread; every other operation is called by the core on the main thread only.
// The core owns all bookkeeping (labels, ids, listeners, policy); a backend only draws and reports.
#pragma once

#include "platform/shell/types.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform::shell {

struct BackendCallbacks {
    // The user clicked a tray menu item (main thread).
    std::function<void(const std::string& tray_id, const std::string& item_id)> on_menu_click;
    // A window is gone, whatever destroyed it (main thread). Not called for windows that failed to be created.
    std::function<void(const std::string& label)> on_window_destroyed;
    // A page posted `text` through the channel from the page at `page_uri` (main thread). `reply` may be kept and
    // called later, once, on the main thread.
    std::function<void(const std::string& label, const std::string& page_uri, const std::string& text, PageReply reply)>
        on_page_message;
    // Answers an app-scheme request for `path` (a path starting with "/", still percent-encoded). Main thread.
    std::function<AssetResponse(const std::string& path)> serve_asset;
};

class Backend {
public:
    virtual ~Backend() = default;

    virtual void set_callbacks(BackendCallbacks callbacks) = 0;

    // Runs the loop on the calling thread; `on_ready` runs once, on that thread, when the loop is running.
    virtual void run(std::function<void()> on_ready) = 0;
    // Makes `run` return once the current callback is done. Main thread.
    virtual void quit() = 0;
    // Queues `task` to run on the main thread. False when the loop has ended and the task was dropped.
    [[nodiscard]] virtual bool post(std::function<void()> task) = 0;
    [[nodiscard]] virtual bool is_main_thread() const = 0;

    virtual void set_activation_policy(ActivationPolicy policy) = 0;
    virtual void set_default_window_icon(const Image& icon) = 0;

    // Tray and menus.
    [[nodiscard]] virtual std::expected<void, std::string> validate_menu_item(const MenuItem& item) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> create_tray(const TraySpec& spec) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_tray_menu(const std::string& tray_id, const Menu& menu)
        = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_tray_icon(
        const std::string& tray_id, const Image& icon, IconIsTemplate is_template)
        = 0;

    // Windows with web views; the label is unique (the core checks before calling).
    [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimize_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;
    // Destroys the window; the backend then reports it through on_window_destroyed.
    [[nodiscard]] virtual std::expected<void, std::string> destroy_window(const std::string& label) = 0;
    // Runs `script` in the window's page (fire and forget).
    virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
};

}
