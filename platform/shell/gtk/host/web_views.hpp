// Inside the web-view host: windows with web views, as the host's main loop drives them for the application.
//
// Model: main thread of the host only. Windows are known by the id the application gave them; pages' calls, asset
// requests and window ends go out through `WebViewsLink`, and their answers come back through `answer_call` and
// `answer_asset`, keyed by the id the web views gave them. A call that cannot be sent, and every call still pending
// when its window goes or its page's web process ends, is rejected at once. Destroying the `WebViews` destroys the
// windows it still has without reporting them, rejects pending calls, fails pending asset requests and lets go of the
// web context.
//
// A page whose web process ends unexpectedly is loaded again, at most `MAX_RELOADS` times within `RELOAD_PERIOD`;
// after that its window shows a short error text instead of the page.
#pragma once

#include "platform/shell/types.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::gtk::host {

inline constexpr int MAX_RELOADS = 3;
inline constexpr std::chrono::seconds RELOAD_PERIOD { 60 };

// What a web view drew: 32-bit ARGB pixels, premultiplied as cairo keeps them, rows top to bottom.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> argb;
};

class WebViewsLink {
public:
    virtual ~WebViewsLink() = default;
    // A page posted `text`; answered later through `answer_call(call, ...)`. An error: the call could not be sent.
    [[nodiscard]] virtual std::expected<void, std::string> page_call(
        std::uint64_t call, std::uint64_t window, std::string_view page_uri, std::string_view text)
        = 0;
    // An app-scheme request for `path` (still percent-encoded); answered through `answer_asset(request, ...)`.
    virtual void asset_request(std::uint64_t request, std::string_view path) = 0;
    // The window is gone, whatever destroyed it.
    virtual void window_destroyed(std::uint64_t window) = 0;
    virtual void snapshot_taken(std::uint64_t snapshot, std::expected<Pixels, std::string> pixels) = 0;
};

class WebViews {
public:
    virtual ~WebViews() = default;
    // `spec` has been checked by the application (label, size).
    [[nodiscard]] virtual std::expected<void, std::string> create_window(std::uint64_t window, const WindowSpec& spec)
        = 0;
    virtual void unminimize_window(std::uint64_t window) = 0;
    virtual void show_window(std::uint64_t window) = 0;
    virtual void focus_window(std::uint64_t window) = 0;
    virtual void destroy_window(std::uint64_t window) = 0;
    virtual void evaluate_script(std::uint64_t window, const std::string& script) = 0;
    // Answers the page's promise with {"ok": ok, "value"/"error": <json_text>}; unknown or answered calls are ignored.
    virtual void answer_call(std::uint64_t call, bool ok, const std::string& json_text) = 0;
    virtual void answer_asset(std::uint64_t request, AssetResponse response) = 0;
    // Draws the window's web view; the result comes through `WebViewsLink::snapshot_taken`.
    virtual void snapshot(std::uint64_t snapshot, std::uint64_t window) = 0;
};

[[nodiscard]] std::unique_ptr<WebViews> make_web_views(WebViewsLink& link);

}
