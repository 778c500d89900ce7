// Test and benchmark support: the real shell core over the real GTK backend, serving the embedded web interface, with
// a recorder on the page channel and a stand-in for the application's own commands.
//
// Model: `run_page_session` runs the application on the calling thread (which becomes the main thread and must be the
// one that first initialised GTK, if any). Once the loop is ready, the script runs on a thread of its own and talks
// to the application through `PageSession`, whose calls are thread-safe and bounded in time. When the script returns
// the application is asked to exit; a watchdog on the loop ends it if the script outlives its limit. Every message a
// page posts is recorded at the backend boundary (before the core sees it), together with the answer it got, so
// "plugin:" calls that the core answers itself are observable too; with its first call each page also gets a watch
// for unhandled promise rejections.
#pragma once

#include "config/build_settings.hpp"
#include "platform/assets/asset_table.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support::webview {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The application's version, as the build gives it to the application itself.
inline constexpr std::string_view APP_VERSION = BPH_APP_VERSION;

// One message a page posted through the channel, and the answer it got (none yet: `answered` is false).
struct ChannelCall {
    std::string label;
    std::string page_uri;
    std::string cmd;
    nlohmann::json payload;
    Clock::time_point at;
    bool answered = false;
    bool ok = false;
    nlohmann::json answer;
};

// One app-scheme request of a web view and what the table answered.
struct ServedAsset {
    std::string path;
    int status = 0;
    std::string content_type;
    std::size_t bytes = 0;
    // When the table answered.
    Clock::time_point at;
};

// What a web view drew, as 32-bit ARGB pixels (alpha in the high byte), rows top to bottom.
struct Snapshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    // How many pixels have exactly this colour (0xRRGGBB, fully opaque).
    [[nodiscard]] std::size_t count(std::uint32_t rgb) const;
};

// How the stand-in answers one of the application's own commands.
struct Answer {
    enum class Kind { Resolve, Reject, Hold };
    Kind kind = Kind::Resolve;
    nlohmann::json value;

    static Answer resolve(nlohmann::json value) { return { Kind::Resolve, std::move(value) }; }
    static Answer reject(nlohmann::json value) { return { Kind::Reject, std::move(value) }; }
    // Kept unanswered, as the real commands that restart the application leave their call.
    static Answer hold() { return { Kind::Hold, nullptr }; }
};

// The answers of the application's own commands in a known state: signed in, not the first run.
[[nodiscard]] std::map<std::string, Answer> default_answers();

struct SessionOptions {
    std::string version = std::string(APP_VERSION);
    std::map<std::string, Answer> answers = default_answers();
    // The answer of "plugin:updater|check" (null: no release).
    Answer update_check = Answer::resolve(nullptr);
    // Where the GTK backend makes its runtime directory; empty: a fresh temporary directory.
    std::filesystem::path runtime_parent;
    std::chrono::seconds limit = 60s;
    // The table the web views are served from (it borrows, so its owner must outlive the session); none: the
    // application's own embedded table.
    std::optional<platform::assets::EmbeddedAssetTable> assets;
    // Called on the main thread right after the backend made a window (for benchmarks that watch the web view).
    std::function<void(const platform::shell::WindowSpec&, Clock::time_point created)> after_create_window;
    // Called on the main thread for every page message before the core sees it; a script returned is run in that
    // page at once, so it reaches the page before any answer to this or a later call.
    std::function<std::optional<std::string>(const ChannelCall&)> before_page_call;
};

class PageSession {
public:
    PageSession(const PageSession&) = delete;
    PageSession& operator=(const PageSession&) = delete;

    [[nodiscard]] const platform::shell::AppHandle& app() const { return m_app; }

    // Opens a window on the route through the shell, as the application does.
    [[nodiscard]] std::expected<void, std::string> open(platform::shell::WindowSpec spec);

    // Evaluates `expression` (a JavaScript expression; a promise is awaited) in the window's page and returns what
    // the page reports back through the channel: the value, or an error text when it threw. nullopt when no report
    // arrived within `limit`.
    [[nodiscard]] std::optional<std::expected<nlohmann::json, std::string>> probe(
        const std::string& label, const std::string& expression, std::chrono::milliseconds limit = 3000ms);

    // The page's visible text (`document.body.innerText`), once it contains `needle`; the last text read (or
    // nothing) when it did not within `limit`.
    struct TextWait {
        bool found = false;
        std::string text;
    };
    [[nodiscard]] TextWait wait_for_text(
        const std::string& label, const std::string& needle, std::chrono::milliseconds limit = 30000ms);

    // A tag for a page's own report (`{cmd: "report", payload: {tag, ...}}`), and the wait for that report.
    [[nodiscard]] std::uint64_t reserve_tag();
    [[nodiscard]] std::optional<nlohmann::json> wait_for_report(std::uint64_t tag, std::chrono::milliseconds limit);

    // Clicks the innermost element of the page whose whole text is `text`; false when there is none.
    [[nodiscard]] bool click(const std::string& label, const std::string& text);
    // Types `value` into the text field with this placeholder, as a user's input would arrive.
    [[nodiscard]] bool type_into(const std::string& label, const std::string& placeholder, const std::string& value);

    // Every call the pages made (reports of `probe` left out), in the order they arrived; `label` empty: all windows.
    [[nodiscard]] std::vector<ChannelCall> calls(const std::string& label = {}) const;
    // What pages left as unhandled promise rejections (their reasons), watched from each page's first call on.
    [[nodiscard]] std::vector<std::string> unhandled_rejections(const std::string& label = {}) const;
    [[nodiscard]] std::vector<ChannelCall> calls_of(const std::string& label, const std::string& cmd) const;
    // Waits until window `label` has made at least `count` calls of `cmd`.
    bool wait_for_calls(const std::string& label, const std::string& cmd, std::size_t count = 1,
        std::chrono::milliseconds limit = 30000ms);

    // Changes how an own command (or "plugin:updater|check") is answered from now on.
    void set_answer(const std::string& cmd, Answer answer);

    // Shell events, as the application emits them.
    void emit(const std::string& event, const nlohmann::json& payload);

    // Every request the web views made to the app scheme, in order.
    [[nodiscard]] std::vector<ServedAsset> served() const;

    // What the window's web view shows now, drawn by WebKit in the web-view host (independent of other windows on the
    // display); also written as PNG to `png` when that is not empty.
    [[nodiscard]] std::expected<Snapshot, std::string> snapshot(
        const std::string& label, const std::filesystem::path& png = {});

private:
    friend class SessionRunner;
    PageSession() = default;

    void record_report(const nlohmann::json& payload);
    void record_served(ServedAsset asset);
    std::size_t record_call(ChannelCall call);
    void record_answer(std::size_t index, bool ok, const std::string& json_text);
    Answer answer_for(const std::string& cmd) const;

    platform::shell::AppHandle m_app;
    platform::shell::gtk::GtkBackend* m_gtk = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ChannelCall> m_calls;
    std::map<std::uint64_t, nlohmann::json> m_reports;
    std::uint64_t m_next_tag = 1;
    std::map<std::string, Answer> m_answers;
    std::vector<ServedAsset> m_served;
};

struct SessionResult {
    // The application's exit code, or why it could not run.
    std::expected<int, std::string> exit;
    // The script returned before the watchdog fired.
    bool finished = false;
};

[[nodiscard]] SessionResult run_page_session(SessionOptions options, const std::function<void(PageSession&)>& script);

// The window each route of the interface opens in, as the application opens it.
[[nodiscard]] platform::shell::WindowSpec main_window_spec();
[[nodiscard]] platform::shell::WindowSpec update_window_spec();
[[nodiscard]] platform::shell::WindowSpec development_menu_window_spec();
[[nodiscard]] platform::shell::WindowSpec log_in_window_spec();

}
