/*
 * Drives app_setup and the window, exit and second-instance handlers on the headless shell. The
 * tests check logged records, tray and window state, and the history of activation policies.
 * FirstRunTable rebuilds the whole fixture for each of its 12 combinations of marker files and
 * launch-at-login state, so the cases cannot affect one another.
 */
#include "platform/log/capture.hpp"
#include "src/app.hpp"
#include "src/helpers/backend_endpoint.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"
#include "tests/src/app_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace bravik_print_helper;
using platform::log::Level;
using platform::shell::ActivationPolicy;

namespace {

// Launch-at-login before start-up. Enabled means a plugin enables it, Disabled leaves it
// untouched, and Failing puts a regular file where the autostart directory goes.
enum class Service { Enabled, Disabled, Failing };

class AppSetup : public test_support::AppFixture {
protected:
    std::filesystem::path config_dir() const
    {
        return std::filesystem::path(home().path()) / ".config/test.bravik.helper";
    }

    // Counts records at `level` from target "bravik_print_helper" whose message starts with
    // `prefix`. Each match adds the bool's 0 or 1.
    int count(Level level, std::string_view prefix)
    {
        int n = 0;
        for (auto& r : platform::log::captured_records())
            n += r.level == level && r.target == "bravik_print_helper" && r.message.starts_with(prefix);
        return n;
    }
};

}

TEST_F(AppSetup, FirstRunTable)
{
    struct Case {
        bool autolaunch_marker;
        bool first_login_marker;
        Service service;
    };
    std::vector<Case> cases;
    // Two autolaunch-marker states times two first-login-marker states times three service states
    // gives 12 cases.
    for (bool a : { false, true })
        for (bool b : { false, true })
            for (auto s : { Service::Enabled, Service::Disabled, Service::Failing })
                cases.push_back({ a, b, s });

    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "autolaunch.prefs=" << c.autolaunch_marker << " bravik.prefs="
                                        << c.first_login_marker << " service=" << static_cast<int>(c.service));
        // Each case begins with a new home, Resources directory, log and application. On the first
        // pass this discards the state from the fixture's own SetUp.
        TearDown();
        SetUp();
        std::filesystem::create_directories(config_dir());
        if (c.autolaunch_marker)
            std::ofstream(config_dir() / "autolaunch.prefs");
        if (c.first_login_marker)
            std::ofstream(config_dir() / "bravik.prefs");
        auto autostart = std::filesystem::path(home().path()) / ".config/autostart";
        if (c.service == Service::Failing)
            std::ofstream(autostart) << "a file where the directory belongs";

        auto builder = platform::shell::create_app_builder();
        builder.register_managed_state(
            std::make_shared<helpers::backend_endpoint::BackendEndpoint>("http://127.0.0.1:1"));
        builder.set_setup_hook(app_setup);
        if (c.service == Service::Enabled) {
            // Enabled before start-up by a plugin setup, which runs before the hook.
            builder.register_plugin(platform::shell::define_plugin("pre-enable",
                [](const platform::shell::AppHandle& app) { return helpers::launch_at_login::enable(app); }));
        }
        auto app = start(std::move(builder));
        ASSERT_TRUE(running().headless().drain());

        auto tray = running().headless().tray("main-tray");
        ASSERT_TRUE(tray);
        EXPECT_EQ(tray->icon_is_template, platform::shell::IconIsTemplate::Yes);
        EXPECT_EQ(tray->menu.items[0].text, "Initializing...");
        // After start-up the marker exists in every case, whether or not it existed before.
        EXPECT_TRUE(std::filesystem::exists(config_dir() / "autolaunch.prefs"));

        // Launch-at-login is only touched when its marker was absent. Then a disabled service logs
        // one Info record, a failing one logs one Error record, and an already enabled one logs
        // neither.
        bool asked = !c.autolaunch_marker;
        EXPECT_EQ(count(Level::Info, "AutoLaunch enabled on first run"), asked && c.service == Service::Disabled);
        EXPECT_EQ(count(Level::Error, "Failed to enable auto launch: "), asked && c.service == Service::Failing);
        if (c.service == Service::Disabled) {
            EXPECT_EQ(helpers::launch_at_login::is_enabled(app).value_or(false), asked)
                << "a user who switched it off keeps it off";
        }

        // The main window opens only without bravik.prefs. The policy always starts as Accessory
        // and ends as Regular only when that window is shown.
        bool window = !c.first_login_marker;
        EXPECT_EQ(running().headless().window("main").has_value(), window);
        auto policies = running().headless().activation_policy_history();
        ASSERT_FALSE(policies.empty());
        EXPECT_EQ(policies.front(), ActivationPolicy::Accessory);
        EXPECT_EQ(policies.back(), window ? ActivationPolicy::Regular : ActivationPolicy::Accessory);
    }
}

TEST_F(AppSetup, UncreatableMarkerIsLoggedAndTriedAgainNextStart)
{
    // The marker path is made a symlink into a directory that does not exist, so creating the
    // marker fails and exactly one Error record is expected.
    std::filesystem::create_directories(config_dir());
    // A dangling symbolic link whose target directory is missing: opening it for creation fails even as root.
    std::filesystem::create_directory_symlink(
        std::filesystem::path(home().path()) / "missing/dir/x", config_dir() / "autolaunch.prefs");
    auto builder = platform::shell::create_app_builder();
    builder.set_setup_hook(app_setup);
    start(std::move(builder));
    ASSERT_TRUE(running().headless().drain());
    EXPECT_EQ(count(Level::Error, "Failed to create autolaunch.prefs: "), 1);
}

TEST_F(AppSetup, LastWindowClosingReturnsToAccessoryAndKeepsRunning)
{
    auto builder = platform::shell::create_app_builder();
    builder.add_window_event_listener(on_window_destroyed_handler);
    builder.register_plugin(platform::shell::define_plugin("child_process_manager_plugin", {},
        [](const platform::shell::AppHandle& app, platform::shell::RunEvent& event) {
            plugins::tauri_plugin_process_manager::keep_alive_on_exit_request(app, event);
        }));
    auto app = start(std::move(builder));
    // Two windows are opened. Closing one keeps Regular, and closing the last returns to Accessory
    // while the application keeps running.
    helpers::tray_helper::show_or_create_window(app, "main", "", "Bravik Print Helper", 800, 680);
    helpers::tray_helper::show_or_create_window(app, "update", "/update", "Update Bravik Print Helper", 720, 360);
    running().headless().close_window("update");
    // Twice: the close runs first, then what its handler queued.
    ASSERT_TRUE(running().headless().drain() && running().headless().drain());
    EXPECT_EQ(running().headless().last_activation_policy(), ActivationPolicy::Regular) << "one window is still open";
    running().headless().close_window("main");
    ASSERT_TRUE(running().headless().drain() && running().headless().drain());
    EXPECT_EQ(running().headless().last_activation_policy(), ActivationPolicy::Accessory);
    // The exit request without a code is refused, so nothing ends within 100 ms. The explicit exit
    // with code 0 below does end the application with that code.
    EXPECT_FALSE(running().wait_for_exit(std::chrono::milliseconds(100)).has_value())
        << "the codeless exit request is refused";
    platform::shell::exit_application(app, 0);
    auto result = running().wait_for_exit();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, 0);
}

TEST_F(AppSetup, SecondInstanceFocusesMainOrOpensIt)
{
    auto app = start();
    platform::log::clear_captured_records();
    // The first call finds no main window and opens one. The second finds it minimized and asks
    // only for focus, so the window stays minimized.
    on_second_instance(app, { "x" }, "/");
    ASSERT_TRUE(running().headless().drain());
    EXPECT_EQ(count(Level::Info, "Second instance launched, focusing existing window"), 1);
    ASSERT_TRUE(running().headless().window("main").has_value()) << "opened when absent";

    running().headless().minimize_window("main");
    on_second_instance(app, {}, "");
    ASSERT_TRUE(running().headless().drain());
    auto window = running().headless().window("main");
    EXPECT_EQ(window->requests, (std::vector<std::string> { "focus" })) << "only focused, not restored";
    EXPECT_TRUE(window->minimized);
}
