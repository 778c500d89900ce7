/*
 * Runs the application on its own thread against a headless backend, so tests can drive it from
 * the test thread, and swaps the home environment for a temporary directory. The RunningApp
 * constructor blocks until the application reports ready or run_application returns. on_main and
 * invoke then reach into the running application. The destructor asks a still-running application
 * to exit with 0 and joins the thread. TempHome saves the environment variables it may change and
 * restores each one when it is destroyed.
 */
#include "tests/support/app_harness.hpp"

#include <cstdlib>
#include <filesystem>

namespace test_support {

using namespace platform::shell;

// A fixed identity for the test application: identifier, product name and version 1.2.3.
ShellConfig test_shell_config()
{
    ShellConfig config;
    config.identifier = "test.bravik.helper";
    config.product_name = "Test";
    config.version = "1.2.3";
    return config;
}

RunningApp::RunningApp(AppBuilder builder, ShellConfig config) : m_headless(std::make_shared<headless::Headless>())
{
    // Shared so the plugin's copied callback and this constructor hold the same promise.
    auto ready = std::make_shared<std::promise<AppHandle>>();
    auto ready_future = ready->get_future();
    Plugin harness = define_plugin("test-harness", {}, [ready](const AppHandle& app, RunEvent& event) {
        if (std::holds_alternative<Ready>(event)) {
            // Queued behind the setup hook, so the handle is published once start-up is done.
            (void)run_on_main(app, [ready, app] { ready->set_value(app); });
        }
    });
    builder.register_plugin(std::move(harness));
    auto backend = m_headless->make_backend();
    // A packaged task exposes run_application's result as a future. Sharing it lets wait_for_exit
    // and the destructor both query it.
    std::packaged_task<std::expected<int, std::string>()> task(
        [builder = std::move(builder), config = std::move(config), backend = std::move(backend)]() mutable {
            return run_application(std::move(builder), std::move(config), std::move(backend));
        });
    m_result = task.get_future().share();
    m_thread = std::thread(std::move(task));
    // Both futures are polled so that an application failing before Ready ends the wait with m_app
    // empty, rather than blocking for ever.
    for (;;) {
        if (ready_future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            m_app = ready_future.get();
            break;
        }
        if (m_result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
            break;
    }
}

RunningApp::~RunningApp()
{
    // Asks for an exit only if start-up produced a handle and the application is still running.
    if (m_app && m_result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        exit_application(m_app, 0);
    m_app = {};
    if (m_thread.joinable())
        m_thread.join();
}

// Gives nullopt on timeout. Otherwise it gives the application's result, which may be an error
// string.
std::optional<std::expected<int, std::string>> RunningApp::wait_for_exit(std::chrono::milliseconds timeout)
{
    if (m_result.wait_for(timeout) != std::future_status::ready)
        return std::nullopt;
    return m_result.get();
}

void RunningApp::on_main(std::function<void()> f)
{
    (void)run_on_main_sync(m_app, std::move(f));
}

// Sends the text as a message from the page of window `label`. After 10 seconds without an answer
// it returns false and a JSON string.
std::pair<bool, std::string> RunningApp::invoke(
    const std::string& label, const std::string& text, const std::string& page_uri)
{
    auto future = m_headless->send_page_message(label, page_uri, text);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return { false, "\"test harness: no answer\"" };
    return future.get();
}

TempHome::TempHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bph-home-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique name and creates the directory.
    m_path = mkdtemp(pattern.data());
    // XDG_RUNTIME_DIR is saved and restored but not changed here. The other XDG variables are
    // unset so that XDG lookups fall back to their defaults under the new HOME.
    for (auto const* name : { "HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR" }) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", m_path.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome()
{
    // Each variable is set back to its saved value, or unset if it was absent. The directory is
    // then removed, ignoring any errors.
    for (auto const& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}
