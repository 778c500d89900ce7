// The in-memory backend for tests: an explicit event loop on the thread that calls run(), a tray and windows that
// exist only as records, failure switches, and ways to act as the user or a page would.
//
// Threads: every method may be called from any thread. Observations take a lock and copy; actions that a user or a
// page would trigger are queued to the loop like real input.
#pragma once

#include "platform/shell/backend.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::shell::headless {

struct TrayRecord {
    TraySpec spec;
    Image icon;
    IconIsTemplate icon_is_template = IconIsTemplate::No;
    Menu menu;
    int menu_replacements = 0;
    int icon_replacements = 0;
};

struct WindowRecord {
    WindowSpec spec;
    bool minimized = false;
    bool visible = true;
    int unminimize_requests = 0;
    int show_requests = 0;
    int focus_requests = 0;
    std::vector<std::string> scripts;
    // Every backend call for this window, in order ("unminimize", "show", "focus").
    std::vector<std::string> requests;
};

struct Failures {
    // Index (0-based) of the menu item whose creation fails, counted over all validations from now on.
    std::optional<int> menu_item_at;
    std::optional<std::string> create_tray;
    std::optional<std::string> set_tray_menu;
    std::optional<std::string> set_tray_icon;
    std::optional<std::string> create_window;
};

class Headless : public std::enable_shared_from_this<Headless> {
public:
    // The backend to hand to run_application; it shares this object's state.
    [[nodiscard]] std::unique_ptr<Backend> make_backend();

    [[nodiscard]] std::optional<TrayRecord> tray(const std::string& id);
    [[nodiscard]] std::optional<WindowRecord> window(const std::string& label);
    [[nodiscard]] std::vector<std::string> window_labels();
    [[nodiscard]] std::vector<std::string> destroyed_windows();
    [[nodiscard]] std::optional<ActivationPolicy> last_activation_policy();
    [[nodiscard]] std::vector<ActivationPolicy> activation_policy_history();
    [[nodiscard]] bool loop_running();

    void set_failures(Failures failures);

    // As the user would.
    void click_menu_item(const std::string& tray_id, const std::string& item_id);
    void close_window(const std::string& label);
    void minimize_window(const std::string& label);

    // As a page would: answers {ok, json_text}.
    [[nodiscard]] std::future<std::pair<bool, std::string>> send_page_message(
        const std::string& label, const std::string& page_uri, const std::string& text);
    // As the web view would.
    [[nodiscard]] std::future<AssetResponse> request_asset(const std::string& path);

    // Blocks until every task queued before this call has run (or the loop ended). False on time-out.
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    friend class HeadlessBackend;

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
    bool m_running = false;
    bool m_ended = false;
    bool m_quit = false;
    std::thread::id m_main;
    BackendCallbacks m_callbacks;
    std::map<std::string, TrayRecord> m_trays;
    std::map<std::string, WindowRecord> m_windows;
    std::vector<std::string> m_window_order;
    std::vector<std::string> m_destroyed;
    std::vector<ActivationPolicy> m_policies;
    Failures m_failures;
    int m_items_validated = 0;

    bool post(std::function<void()> task);
};

}
