// Fixture for the backend supervision tests: the AppFixture's temporary HOME, Resources and captured log, plus an
// application on the headless shell wired as main wires it (managed state, the launch-at-login service, the given
// plugins, app_setup as setup hook), supervision options with short waits and a free port, and helpers around the
// stand-in backend that lies beside the test executable under the backend's name.
//
// Every health monitor started through `options()` is stopped at tear-down.
#pragma once

#include "src/plugins/tauri_plugin_process_manager.hpp"
#include "tests/src/app_fixture.hpp"
#include "tests/support/log_records.hpp"

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace test_support {

// Sets environment variables for the life of the object, restoring the previous values.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> variables);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

class BackendFixture : public AppFixture {
protected:
    void TearDown() override;

    // Short pauses, a port nobody listens on, and the fixture's stop token for the health monitor.
    bravik_print_helper::plugins::tauri_plugin_process_manager::SupervisionOptions options();

    // Runs the application; `started()` of the result tells whether start-up succeeded.
    RunningApp& launch(
        std::vector<platform::shell::Plugin> plugins, platform::shell::ShellConfig config = test_shell_config());
    RunningApp& app() { return *m_app; }

    // Starts the stand-in backend with `variables` added to its environment.
    [[nodiscard]] static platform::sidecar::SpawnedSidecar spawn_backend(
        const std::map<std::string, std::string>& variables);

    [[nodiscard]] static std::vector<platform::log::CapturedRecord> records_of_this_module();

    std::stop_source m_monitor_stop;

private:
    std::unique_ptr<RunningApp> m_app;
};

}
