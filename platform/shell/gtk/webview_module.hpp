// The boundary between the GTK backend and its web-view module, a shared object of ours that holds everything that
// needs WebKitGTK. The backend loads it with dlopen when the first window is made, so a process that never opens a
// window never maps WebKitGTK, JavaScriptCore or their dependencies.
//
// Model: plain C++ interfaces, called through their virtual functions only, so neither side links a symbol of the
// other; the one exported symbol is the factory below. Everything runs on the main thread, except `TaskPoster`,
// which any thread may use. The backend owns the `WebViews` it made and destroys it (and with it the web context and
// its helper processes) once the last window is gone; the module itself stays loaded for the life of the process.
// Both sides are built from one source tree and ship together; a module from another build lacks the factory's name.
#pragma once

#include "platform/log/log.hpp"
#include "platform/shell/backend.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::shell::gtk {

// Hands work to the main thread; shared so that a page call's reply can outlive the windows.
class TaskPoster {
public:
    virtual ~TaskPoster() = default;
    // False, and `task` dropped, once the loop has ended.
    [[nodiscard]] virtual bool post(std::function<void()> task) = 0;
    [[nodiscard]] virtual bool is_main_thread() const = 0;
};

// What the backend gives the module.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    [[nodiscard]] virtual std::shared_ptr<TaskPoster> poster() = 0;
    // Pages' messages and asset requests go to these; `on_window_destroyed` is not used, see `window_destroyed`.
    [[nodiscard]] virtual const BackendCallbacks& callbacks() const = 0;
    // A window is gone, whatever destroyed it. Called from GTK's "destroy" signal of that window.
    virtual void window_destroyed(const std::string& label) = 0;
    // The module's log records go into the process's one dispatcher through this function, from any thread and for
    // the life of the process; records above `log_level()` are not worth formatting.
    using LogFunction = void (*)(platform::log::Level level, std::string_view target, std::string_view message);
    [[nodiscard]] virtual LogFunction log_function() const = 0;
    [[nodiscard]] virtual platform::log::Level log_level() const = 0;
};

// Windows with web views, as the module makes them (see gtk_backend.hpp for the pages' contract). Destroying it
// destroys the windows it still has without reporting them, then lets go of the web context.
class WebViews {
public:
    virtual ~WebViews() = default;
    [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimize_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> focus_window(const std::string& label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> destroy_window(const std::string& label) = 0;
    virtual void evaluate_script(const std::string& label, const std::string& script) = 0;
    [[nodiscard]] virtual std::size_t window_count() const = 0;
};

// The module's factory: `extern "C" WebViews* <WEB_VIEWS_FACTORY>(WebViewHost& host)`; the caller owns the result.
// The name carries the boundary's version: change it whenever these interfaces change.
using WebViewsFactory = WebViews* (*)(WebViewHost& host);
inline constexpr const char* WEB_VIEWS_FACTORY = "bph_shell_make_web_views_v1";

}
