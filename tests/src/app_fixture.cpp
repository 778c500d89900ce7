/*
 * Gives each test captured log records, a fresh temporary home, a zeroed restart counter and a
 * Resources directory rebuilt from the source tree's packaging copy. start() registers the managed
 * state and launch-at-login service, then runs the application with the test shell config.
 * Tear-down stops the application before its home is removed.
 */
#include "tests/src/app_fixture.hpp"

#include "platform/autostart/autostart.hpp"
#include "platform/log/capture.hpp"
#include "src/helpers/resource_helper.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"

#include <fstream>

namespace test_support {

void AppFixture::SetUp()
{
    platform::log::install_capture();
    platform::log::clear_captured_records();
    m_home = std::make_unique<TempHome>();
    // The counter object lives as long as the fixture and survives repeated SetUp calls, so it is
    // reset here.
    m_replacements->store(0);
    auto dir = resources();
    // Removing the directory first keeps files an earlier test wrote from leaking into this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy(
        std::filesystem::path(BPH_SOURCE_DIR) / "packaging/Resources", dir, std::filesystem::copy_options::recursive);
}

void AppFixture::TearDown()
{
    // The application goes first, while the home it may still use exists.
    m_running.reset();
    m_home.reset();
}

platform::shell::AppHandle AppFixture::start(platform::shell::AppBuilder builder)
{
    builder.register_managed_state(std::make_shared<bravik_print_helper::models::auth_state::AuthenticationState>());
    builder.register_managed_state(std::make_shared<bravik_print_helper::helpers::tray_helper::TrayRefresher>());
    builder.register_managed_state(std::make_shared<platform::autostart::LaunchAtLogin>(
        platform::autostart::register_launch_at_login_service("Bravik Print Helper", "test.bravik.helper")));
    auto config = test_shell_config();
    // The lambda holds its own copy of the shared pointer, so the counter stays valid as long as
    // the callback does.
    config.spawn_replacement = [counter = m_replacements] { ++*counter; };
    m_running = std::make_unique<RunningApp>(std::move(builder), std::move(config));
    EXPECT_TRUE(m_running->started());
    return m_running->app();
}

std::filesystem::path AppFixture::resources() const
{
    return bravik_print_helper::helpers::resource_helper::resources_dir();
}

void AppFixture::write_resource(const std::string& relative, const std::string& content)
{
    auto path = resources() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void AppFixture::remove_resource(const std::string& relative)
{
    std::filesystem::remove(resources() / relative);
}

}
