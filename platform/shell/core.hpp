// Internal: the state of one running application. Not part of the public shell API.
//
// Ownership: AppHandles share the AppCore. Bookkeeping lives under m_mutex, which is never held while calling the
// backend, a plugin, a listener or a command. The backend is called on the main thread only (the thread that called
// run_application).
#pragma once

#include "platform/shell/shell.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace platform::shell {

// Answers one page call at most once.
struct ReplySlot {
    PageReply reply;
    std::atomic<bool> answered { false };

    void answer(bool ok, const nlohmann::json& value)
    {
        answer_text(ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    void answer_text(bool ok, std::string json_text)
    {
        if (answered.exchange(true))
            return;
        if (reply)
            reply(ok, std::move(json_text));
    }
};

// The script that hands one event to one page listener.
[[nodiscard]] std::string page_event_script(std::string_view event, std::uint64_t id, const nlohmann::json& payload);

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend);

    [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }
    [[nodiscard]] Backend& backend() { return *m_backend; }
    [[nodiscard]] const ShellConfig& config() const { return m_config; }
    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

    std::expected<int, std::string> run();

    bool post(std::function<void()> task);
    std::expected<void, std::string> run_sync(std::function<void()> task);

    // Main thread.
    void request_exit(std::optional<int> code);
    void restart();

    std::shared_ptr<void> managed_state(std::type_index type);

    // Bookkeeping shared with the free functions of the public API.
    std::mutex m_mutex;
    std::vector<std::string> m_windows;
    std::map<std::string, MenuEventHandler> m_trays;
    ActivationPolicy m_policy = ActivationPolicy::Regular;

    struct Listener {
        std::uint64_t id;
        std::string event;
        std::string window_label; // empty for in-process listeners
        EventListener callback;
    };
    std::vector<Listener> m_listeners;
    std::uint64_t m_next_listener_id = 1;

private:
    void install_callbacks();
    void on_page_message(
        const std::string& label, const std::string& page_uri, const std::string& text, PageReply reply);
    void route_command(PageCommand command);
    void on_window_destroyed(const std::string& label);
    void dispatch_run_event(RunEvent& event);

    AppBuilder m_builder;
    ShellConfig m_config;
    std::unique_ptr<Backend> m_backend;
    std::thread::id m_main_thread;
    // The running program's path, read at start: once an update has replaced the file, /proc/self/exe names the
    // removed one, while this path names the new one.
    std::filesystem::path m_executable;
    std::map<std::string, CommandHandler> m_commands;
    std::atomic<bool> m_loop_ended { false };
    std::optional<int> m_exit_code;
    std::optional<std::string> m_setup_error;
};

}
