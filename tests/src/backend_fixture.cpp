#include "tests/src/backend_fixture.hpp"

#include "platform/autostart/autostart.hpp"
#include "src/app.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <cstdlib>

namespace test_support {

ScopedEnvironment::ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables)
{
    // The previous value is recorded before it is overwritten: nullopt for an unset name, so the
    // destructor unsets it instead of setting it empty.
    for (auto const& [name, value] : variables) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnvironment::~ScopedEnvironment()
{
    for (auto const& [name, value] : m_saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void BackendFixture::TearDown()
{
    // Monitors holding this token are told to stop before the application they serve is destroyed.
    m_monitor_stop.request_stop();
    m_app.reset();
    AppFixture::TearDown();
}

bravik_print_helper::plugins::tauri_plugin_process_manager::SupervisionOptions BackendFixture::options()
{
    bravik_print_helper::plugins::tauri_plugin_process_manager::SupervisionOptions options;
    // A free loopback port, so nothing answers there unless a test starts a server on it.
    options.backend_port = unused_loopback_port();
    options.shutdown_request_timeout = std::chrono::seconds(2);
    options.health_retry_delay = std::chrono::milliseconds(100);
    options.offline_poll_interval = std::chrono::milliseconds(100);
    // Each options() result carries the same token, so one request_stop ends every monitor started
    // with them.
    options.health_monitor_stop = m_monitor_stop.get_token();
    return options;
}

RunningApp& BackendFixture::launch(std::vector<platform::shell::Plugin> plugins, platform::shell::ShellConfig config)
{
    auto builder = platform::shell::create_app_builder();
    builder.register_managed_state(std::make_shared<bravik_print_helper::models::auth_state::AuthenticationState>());
    builder.register_managed_state(std::make_shared<bravik_print_helper::helpers::tray_helper::TrayRefresher>());
    builder.register_managed_state(std::make_shared<platform::autostart::LaunchAtLogin>(
        platform::autostart::register_launch_at_login_service("Bravik Print Helper", config.identifier)));
    for (auto& plugin : plugins)
        builder.register_plugin(std::move(plugin));
    builder.set_setup_hook(bravik_print_helper::app_setup);
    // The previous application is destroyed before the next one is built, so two never run at
    // once.
    m_app.reset();
    m_app = std::make_unique<RunningApp>(std::move(builder), std::move(config));
    return *m_app;
}

platform::sidecar::SpawnedSidecar BackendFixture::spawn_backend(const std::map<std::string, std::string>& variables)
{
    // Failures to build or spawn the command become exceptions carrying the platform's message.
    auto command = platform::sidecar::create_sidecar_command(bravik_print_helper::BACKEND_PROGRAM_NAME);
    if (!command)
        throw std::runtime_error(command.error());
    platform::sidecar::set_sidecar_environment(*command, variables);
    auto spawned = platform::sidecar::spawn_sidecar_process(*command);
    if (!spawned)
        throw std::runtime_error(spawned.error());
    return std::move(*spawned);
}

std::vector<platform::log::CapturedRecord> BackendFixture::records_of_this_module()
{
    // Only records from the process-manager plugin's log target are returned.
    return captured_records_of("bravik_print_helper::plugins::tauri_plugin_process_manager");
}

}
