// Test support: runs an application on the headless shell in a thread of its own, which becomes its main thread.
#pragma once

#include "tests/support/eventually.hpp"

#include "platform/shell/headless/headless.hpp"
#include "platform/shell/shell.hpp"

#include <chrono>
#include <future>
#include <thread>

namespace test_support {

[[nodiscard]] platform::shell::ShellConfig test_shell_config();

class RunningApp {
public:
    // Starts the application and waits until the setup hook has run (or start-up failed).
    explicit RunningApp(platform::shell::AppBuilder builder, platform::shell::ShellConfig config = test_shell_config());
    ~RunningApp();
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    [[nodiscard]] const platform::shell::AppHandle& app() const { return m_app; }
    [[nodiscard]] platform::shell::headless::Headless& headless() { return *m_headless; }
    [[nodiscard]] bool started() const { return static_cast<bool>(m_app); }

    // The result of run_application, once the loop has ended; nullopt on time-out.
    std::optional<std::expected<int, std::string>> wait_for_exit(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs `f` on the main thread and waits.
    void on_main(std::function<void()> f);

    // Sends a page message as the page of window `label` on the app origin and waits for the answer.
    std::pair<bool, std::string> invoke(
        const std::string& label, const std::string& text, const std::string& page_uri = "app://localhost/");

private:
    std::shared_ptr<platform::shell::headless::Headless> m_headless;
    platform::shell::AppHandle m_app;
    std::thread m_thread;
    std::shared_future<std::expected<int, std::string>> m_result;
};

// A temporary HOME with XDG variables pointing inside it, removed at the end.
class TempHome {
public:
    TempHome();
    ~TempHome();
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

}
