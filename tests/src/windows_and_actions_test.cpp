/*
 * Tests the tray menu actions and window helpers of the application against a headless shell. It
 * covers creating and reusing windows, the main window title rule, log-in and log-out against a
 * loopback backend, quitting with answering, failing and silent backends, and the launch-at-login
 * toggle. Each Actions test starts the application with a BackendEndpoint state aimed at a chosen
 * base URL. It then triggers menu items on the main thread and checks the windows, trays and
 * requests that the headless shell recorded, together with the captured log. has_record matches
 * only the tray helper's target.
 */
#include "platform/log/capture.hpp"
#include "src/app.hpp"
#include "src/helpers/backend_endpoint.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/tray_helper.hpp"
#include "tests/src/app_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <gtest/gtest.h>

using namespace bravik_print_helper;
using namespace bravik_print_helper::helpers::tray_helper;
using platform::log::CapturedRecord;
using platform::log::Level;
using platform::shell::ActivationPolicy;
using test_support::eventually;
using test_support::LoopbackServer;

namespace {

// Log target of the tray helper; has_record counts only records under this target.
constexpr const char* TRAY = "bravik_print_helper::helpers::tray_helper";

class Actions : public test_support::AppFixture {
protected:
    platform::shell::AppHandle start_against(const std::string& base_url,
        std::chrono::milliseconds quit_limit = helpers::backend_endpoint::QUIT_REQUEST_TIME_LIMIT)
    {
        auto builder = platform::shell::create_app_builder();
        builder.register_managed_state(
            std::make_shared<helpers::backend_endpoint::BackendEndpoint>(base_url, quit_limit));
        return start(std::move(builder));
    }

    // Needs an exact match on level, target and the whole message.
    bool has_record(Level level, const std::string& message)
    {
        for (auto& r : platform::log::captured_records())
            if (r.level == level && r.target == TRAY && r.message == message)
                return true;
        return false;
    }

    // Runs the menu handler synchronously on the main thread. Handlers that make requests finish
    // later, which is why their tests wait with eventually.
    void click(const std::string& id)
    {
        running().on_main([&] { on_tray_menu_event(running().app(), id); });
    }
};

}

TEST(MainWindowTitle, EnvironmentWordRule)
{
    struct Case {
        std::optional<std::string> url;
        const char* title;
    } cases[] = {
        { std::nullopt, "Bravik Print Helper" },
        { "https://localhost", "Bravik Print Helper" },
        { "https://api.staging.bravik.com", "Bravik Print Helper - staging" },
        { "https://api.prod.bravik.com", "Bravik Print Helper" },
        { "https://api.PROD.bravik.com", "Bravik Print Helper - PROD" },
        { "https://api.dev", "Bravik Print Helper - dev" },
        { "https://api..bravik.com", "Bravik Print Helper - " },
        { "", "Bravik Print Helper" },
        { "a.b/c:d.e", "Bravik Print Helper - b/c:d" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(main_window_title(c.url, "prod"), c.title) << c.url.value_or("(absent)");
}

// The second call passes a different route, title and size, yet only unminimizes, shows and
// focuses the existing window, which keeps its first spec. Each call sets the activation policy to
// Regular.
TEST_F(Actions, ShowOrCreateWindowCreatesOnceThenRestoresShowsAndFocuses)
{
    auto app = start_against("http://127.0.0.1:1");
    show_or_create_window(app, "update", "/update", "Update Bravik Print Helper", 720, 360);
    ASSERT_TRUE(running().headless().drain());
    auto window = running().headless().window("update");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec.route, "/update");
    EXPECT_EQ(window->spec.width, 720);
    EXPECT_FALSE(window->spec.resizable);
    EXPECT_TRUE(has_record(Level::Info, "update window created"));

    running().headless().minimize_window("update");
    show_or_create_window(app, "update", "/other", "Another title", 1, 1);
    ASSERT_TRUE(running().headless().drain());
    window = running().headless().window("update");
    EXPECT_EQ(window->requests, (std::vector<std::string> { "unminimize", "show", "focus" }));
    EXPECT_EQ(window->spec.title, "Update Bravik Print Helper");
    EXPECT_FALSE(window->minimized);
    EXPECT_EQ(running().headless().activation_policy_history(),
        (std::vector<ActivationPolicy> { ActivationPolicy::Regular, ActivationPolicy::Regular }));
}

// Only window creation fails, with the reason "no display". The reason appears in the error
// record, and no window is registered.
TEST_F(Actions, RefusedCreationIsLogged)
{
    auto app = start_against("http://127.0.0.1:1");
    running().headless().set_failures(platform::shell::headless::Failures { .menu_item_at = {},
        .create_tray = {},
        .set_tray_menu = {},
        .set_tray_icon = {},
        .create_window = "no display" });
    show_or_create_window(app, "log_in", "/failed-auto-login", "Bravik Print Helper Log in", 800, 600);
    EXPECT_TRUE(has_record(Level::Error, "Failed to create log_in window: no display"));
    EXPECT_FALSE(platform::shell::find_webview_window(app, "log_in"));
}

// The settings file in Resources supplies the API URL. Its second dotted word, "staging", becomes
// the title suffix.
TEST_F(Actions, OpenMainWindowTakesItsTitleFromTheSettings)
{
    write_resource("appsettings.json", R"({"Client":{"DerozOzazeApiUrl":"https://api.staging.bravik.com"}})");
    auto app = start_against("http://127.0.0.1:1");
    open_main_window(app);
    auto window = running().headless().window("main");
    ASSERT_TRUE(window);
    EXPECT_EQ(window->spec.title, "Bravik Print Helper - staging");
    EXPECT_EQ(window->spec.route, "");
    EXPECT_EQ(window->spec.height, 680);
}

// A 401 is logged with its status and body, and the log_in window opens at "/failed-auto-login". A
// later 200 logs success.
TEST_F(Actions, LoginFallsBackToTheWindowOnARefusal)
{
    LoopbackServer server;
    start_against(server.base_url());
    server.answer("POST", "/login", { 401, "denied" });
    click("login");
    ASSERT_TRUE(eventually([&] { return running().headless().window("log_in").has_value(); }));
    EXPECT_TRUE(has_record(
        Level::Info, "Login request failed, with status: 401 Unauthorized; Error: denied; Falling back to window"));
    EXPECT_EQ(running().headless().window("log_in")->spec.route, "/failed-auto-login");

    server.answer("POST", "/login", { 200, "" });
    click("login");
    ASSERT_TRUE(eventually([&] { return has_record(Level::Info, "Logged in successfully"); }));
}

// A connection failure on either action is only logged. Unlike a refused log-in, it opens no
// log_in window.
TEST_F(Actions, LoginAndLogoutWithNothingListening)
{
    start_against("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
    click("login");
    click("logout");
    ASSERT_TRUE(eventually([&] {
        int found = 0;
        for (auto& r : platform::log::captured_records())
            found += r.message.starts_with("Failed to log in: ") + r.message.starts_with("could not log out ");
        return found == 2;
    }));
    EXPECT_FALSE(running().headless().window("log_in").has_value());
}

// The backend answers the shutdown request with 500, yet the quit still exits with 0. It makes
// exactly one request, logs "This should never happen" at Error and destroys both windows. The
// list is sorted because the order of destruction is not checked.
TEST_F(Actions, QuitAsksTheBackendToStopDestroysWindowsAndExitsWithZero)
{
    LoopbackServer server;
    server.answer("POST", "/shutdown", { 500, "" });
    auto app = start_against(server.base_url());
    show_or_create_window(app, "main", "", "Bravik Print Helper", 800, 680);
    show_or_create_window(app, "update", "/update", "Update Bravik Print Helper", 720, 360);
    click("quit");
    auto result = running().wait_for_exit();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, 0);
    EXPECT_EQ(server.requests(), (std::vector<std::string> { "POST /shutdown" }));
    EXPECT_TRUE(has_record(Level::Info, "Quitting..."));
    EXPECT_TRUE(has_record(Level::Error, "This should never happen"));
    auto destroyed = running().headless().destroyed_windows();
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<std::string> { "main", "update" }));
}

// With nothing listening, the shutdown is logged as successful at Info.
TEST_F(Actions, QuitWithNoBackendIsTheNormalCase)
{
    start_against("http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()));
    click("quit");
    auto result = running().wait_for_exit();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, 0);
    bool found = false;
    for (auto& r : platform::log::captured_records())
        found |= r.level == Level::Info && r.message.starts_with("Backend shutdown successful!: ");
    EXPECT_TRUE(found);
}

// The silent server accepts the connection but never answers. With a 300 ms limit, the quit has to
// end on its own. It logs a timed-out shutdown record and no "This should never happen" record,
// and it destroys the main window.
TEST_F(Actions, QuitEndsTheApplicationWhenTheBackendNeverAnswersItsShutdownRequest)
{
    test_support::RawLoopbackServer silent(test_support::RawLoopbackServer::Mode::Silent);
    start_against("http://127.0.0.1:" + std::to_string(silent.port()), std::chrono::milliseconds(300));
    show_or_create_window(running().app(), "main", "", "Bravik Print Helper", 800, 680);
    click("quit");
    // Generous: only a quit that waits for ever fails here.
    auto result = running().wait_for_exit(std::chrono::seconds(30));
    ASSERT_TRUE(result && result->has_value()) << "the quit waited for the backend";
    EXPECT_EQ(**result, 0);
    EXPECT_TRUE(eventually([&] { return silent.requests().size() == 1; }));
    std::vector<std::string> shutdown_records;
    for (auto& r : platform::log::captured_records())
        if (r.target == TRAY && r.message.starts_with("Backend shutdown successful!: "))
            shutdown_records.push_back(r.message);
    ASSERT_EQ(shutdown_records.size(), 1u);
    EXPECT_NE(shutdown_records[0].find("timed out"), std::string::npos) << shutdown_records[0];
    EXPECT_FALSE(has_record(Level::Error, "This should never happen"));
    EXPECT_EQ(running().headless().destroyed_windows(), std::vector<std::string> { "main" });
}

// Each toggle logs the new state and replaces the tray menu once; item 5's check mark follows the
// state, and the icon is never replaced.
TEST_F(Actions, LaunchAtLoginToggleLogsAndRebuildsTheMenu)
{
    auto app = start_against("http://127.0.0.1:1");
    ASSERT_TRUE(platform::shell::create_tray(app, { "main-tray", {}, platform::shell::IconIsTemplate::Yes, {} }, {})
                    .has_value());
    click("auto_launch");
    EXPECT_TRUE(has_record(Level::Info, "Toggled autolaunch -> true"));
    EXPECT_TRUE(helpers::launch_at_login::is_enabled(app).value());
    auto tray = running().headless().tray("main-tray");
    EXPECT_EQ(tray->menu_replacements, 1);
    EXPECT_TRUE(tray->menu.items.at(5).checked);
    EXPECT_EQ(tray->icon_replacements, 0) << "the toggle leaves the image alone";

    click("auto_launch");
    EXPECT_TRUE(has_record(Level::Info, "Toggled autolaunch -> false"));
    EXPECT_FALSE(running().headless().tray("main-tray")->menu.items.at(5).checked);

    // A file where the autostart directory should be makes the switch fail; the menu is rebuilt all the same.
    std::filesystem::remove_all(home().path() + "/.config/autostart");
    std::ofstream(home().path() + "/.config/autostart") << "in the way";
    platform::log::clear_captured_records();
    click("auto_launch");
    bool failed = false;
    for (auto& r : platform::log::captured_records())
        failed |= r.level == Level::Error && r.message.starts_with("Failed to toggle autolaunch: ");
    EXPECT_TRUE(failed);
    // Two successful toggles and the failed one give three replacements, so the failed toggle
    // still rebuilt the menu.
    EXPECT_EQ(running().headless().tray("main-tray")->menu_replacements, 3);
}

// The three items each open their own window: development_menu, update and main.
TEST_F(Actions, WindowTasksOpenTheirRoutes)
{
    start_against("http://127.0.0.1:1");
    click("dev");
    click("update");
    click("main");
    ASSERT_TRUE(eventually([&] { return running().headless().window_labels().size() == 3; }));
    EXPECT_EQ(running().headless().window("development_menu")->spec.title, "Bravik Print Helper Developer Menu");
    EXPECT_EQ(running().headless().window("update")->spec.height, 360);
    EXPECT_TRUE(has_record(Level::Info, "Opening main window..."));
}
