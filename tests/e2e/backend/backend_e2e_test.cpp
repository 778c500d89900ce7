// End to end: start-up, second launch, tray, windows, quit and signals of the staged bundle (see e2e_fixture.hpp).
#include "config/build_settings.hpp"
#include "platform/semver/semver.hpp"
#include "tests/e2e/backend/e2e_fixture.hpp"

#include <gtest/gtest.h>

using namespace e2e;

namespace {

// APP_VER as the backend gets it: the application's version without pre-release or build parts.
std::string backend_app_ver()
{
    auto version = platform::semver::parse_semantic_version(BPH_APP_VERSION);
    return version ? fmt::format("{}.{}.{}", version->major, version->minor, version->patch) : BPH_APP_VERSION;
}

}

TEST_F(EndToEnd, StartsInTheTrayHandsASecondLaunchOverAndRecoversFromAKill)
{
    auto& first = start(bundle());
    ASSERT_TRUE(wait_for_menu(first, START_MENU)) << first.errors();

    auto& second = start(bundle());
    EXPECT_EQ(second.wait_for_exit(), std::optional(0)) << second.errors();
    EXPECT_TRUE(eventually(
        [&] { return log().find("Second instance launched, focusing existing window") != std::string::npos; }));
    EXPECT_NE(log().find("Listening to Backend"), std::string::npos) << "the second launch must not empty the log";

    // The killed instance leaves its backend running; the next start asks it to shut down before starting its own.
    first.kill_hard();
    auto backend = fs::canonical(bundle() / "bin/bravik-print-helper-backend");
    auto stale = processes_running(backend);
    ASSERT_EQ(stale.size(), 1u);

    auto& third = start(bundle());
    ASSERT_TRUE(wait_for_menu(third, START_MENU)) << third.errors();
    // A zombie has no executable any more, so it drops out of the list as soon as it has exited.
    EXPECT_TRUE(eventually([&] {
        auto now = processes_running(backend);
        return now.size() == 1 && now[0] != stale[0];
    }));
    auto text = log();
    EXPECT_NE(text.find("[INFO] Backend shutdown successful!: "), std::string::npos) << text;
    EXPECT_EQ(text.find("This should never happen"), std::string::npos) << text;

    // Its backend ends on /shutdown without answering; the end of its output ends the application with 0.
    ASSERT_TRUE(backend_listens());
    EXPECT_FALSE(platform::http::http_post_empty_body("http://localhost:33420/shutdown").has_value());
    EXPECT_EQ(third.wait_for_exit(), std::optional(0)) << third.errors();
}

TEST_F(EndToEnd, TheBackendSeesItsEnvironmentItsStateReachesTheTrayAndItsEndEndsTheApplication)
{
    auto env_file = home / "backend-env.txt";
    auto script = home / "backend.script";
    std::ofstream(script) << fmt::format("env file {}\nexit on POST /e2e-exit 3\n", env_file.string());
    auto& app = start(bundle(),
        { { "BPH_DEV_BACKEND_SCRIPT", script.string() }, { "APP_VER", "stale" }, { "BPH_E2E_INHERITED", "kept" } });
    auto name = wait_for_menu(app, START_MENU);
    ASSERT_TRUE(name) << app.errors();

    ASSERT_TRUE(eventually([&] { return fs::exists(env_file); }));
    std::map<std::string, std::vector<std::string>> seen;
    std::istringstream lines(read_file(env_file));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos)
            seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
    auto root = fs::canonical(bundle());
    const std::map<std::string, std::string> expected {
        { "RES_DIR", (root / "Resources").string() },
        { "BIN_DIR", (root / "bin").string() },
        { "APP_DIR", (home / ".config" / IDENTIFIER).string() },
        { "LOG_DIR", (home / ".local/state" / IDENTIFIER / "logs").string() },
        { "APP_VER", backend_app_ver() },
        { "BPH_E2E_INHERITED", "kept" },
        { "HOME", home.string() },
    };
    for (auto const& [variable, value] : expected)
        EXPECT_EQ(seen[variable], std::vector<std::string> { value }) << variable;

    // The development backend answers /login and writes the state line "Bravik::Status::LoggedIn".
    ASSERT_TRUE(backend_listens());
    auto login = platform::http::http_post_empty_body("http://localhost:33420/login");
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->status, 200);
    std::vector<TrayMenuItem> items;
    ASSERT_TRUE(wait_for_menu(app,
        { "Connected", "---", "Log Out", "---", "Open Bravik Print Helper", "Launch at Login", "---",
            "Quit Bravik Print Helper" },
        &items));
    EXPECT_FALSE(items[0].enabled);
    EXPECT_EQ(items[5].toggle_type, "checkmark");

    auto connected = decode_png(bundle() / "Resources/images/connected-macos.png");
    ASSERT_GT(connected.width, 0u);
    std::optional<std::string> icon;
    EXPECT_TRUE(eventually([&] {
        icon = bus.icon_name(*name, TRAY_PATH);
        return icon && fs::path(*icon).is_absolute() && decode_png(*icon) == connected;
    })) << icon.value_or("(none)");

    // The backend exits with 3 without answering; the application follows with 0.
    EXPECT_FALSE(platform::http::http_post_empty_body("http://localhost:33420/e2e-exit").has_value());
    EXPECT_EQ(app.wait_for_exit(), std::optional(0)) << app.errors();
    auto text = log();
    auto terminated = text.find("[INFO] BVH Backend terminated with code: 3\n");
    ASSERT_NE(terminated, std::string::npos) << text;
    auto next_line = text.substr(text.find('\n', terminated) + 1);
    EXPECT_NE(next_line.find("[bravik_print_helper::plugins::tauri_plugin_process_manager][WARN] "), std::string::npos)
        << next_line;
    EXPECT_EQ(next_line.find('\n'), next_line.size() - 1) << "the Warn record is the last one";
    EXPECT_NE(app.output().find("Stderr: dev backend listening on 127.0.0.1:33420\n\n"), std::string::npos)
        << app.output();
}

TEST_F(EndToEnd, AMissingBackendIsFatalBeforeTheTrayExists)
{
    auto lonely = make_temp_dir("bph-e2e-no-backend");
    fs::create_directories(lonely / "bin");
    fs::copy_file(bundle() / "bin/bravik-print-helper", lonely / "bin/bravik-print-helper");
    fs::copy(bundle() / "Resources", lonely / "Resources", fs::copy_options::recursive);

    auto& app = start(lonely);
    EXPECT_EQ(app.wait_for_exit(), std::optional(101));
    EXPECT_NE(app.errors().find("Failed to spawn sidecar: "), std::string::npos) << app.errors();
    // The setup hook never ran: no status item, no first-run marker.
    EXPECT_FALSE(fs::exists(home / ".config" / IDENTIFIER / "autolaunch.prefs"));
    std::error_code ec;
    fs::remove_all(lonely, ec);
}

TEST_F(EndToEnd, FirstStartOpensTheMainWindowWhosePageTalksToTheApplicationAndQuitEndsEverything)
{
    auto& app = start(bundle());
    std::vector<TrayMenuItem> items;
    auto name = wait_for_menu(app, START_MENU, &items);
    ASSERT_TRUE(name) << app.errors();
    ASSERT_TRUE(eventually([&] {
        return test_support::x_windows_titled("Bravik Print Helper", app.pid()).size() == 1;
    })) << "no main window on the first start";
    EXPECT_NE(log().find("main window created"), std::string::npos);

    // Signing in at the backend: its state line reaches the page, which records the first sign-in through the channel.
    // The page may still be loading when the first line comes, so sign in again until it has acted on one. A build
    // without the web interface (the sanitizer build) embeds a placeholder page that calls nothing.
    ASSERT_TRUE(backend_listens());
    auto config = home / ".config" / IDENTIFIER;
    if (BPH_WEB_INTERFACE_BUILT) {
        EXPECT_TRUE(sign_in_until_the_page_records_it(config)) << app.output();
        EXPECT_TRUE(eventually([&] { return app.output().find("Created bravik.prefs\n") != std::string::npos; }));
    } else {
        auto login = platform::http::http_post_empty_body("http://localhost:33420/login");
        ASSERT_TRUE(login && login->status == 200);
    }
    ASSERT_TRUE(wait_for_menu(app,
        { "Connected", "---", "Log Out", "---", "Open Bravik Print Helper", "Launch at Login", "---",
            "Quit Bravik Print Helper" },
        &items));

    // The tray's item and a second launch bring the same window forward; neither opens another.
    ASSERT_TRUE(bus.click(*name, TRAY_PATH, item_id(items, "Open Bravik Print Helper"))) << bus.last_error();
    EXPECT_TRUE(eventually([&] { return log().find("Opening main window...") != std::string::npos; }));
    auto& second = start(bundle());
    EXPECT_EQ(second.wait_for_exit(), std::optional(0));
    EXPECT_TRUE(eventually(
        [&] { return log().find("Second instance launched, focusing existing window") != std::string::npos; }));
    EXPECT_EQ(test_support::x_windows_titled("Bravik Print Helper", app.pid()).size(), 1u);
    auto host = fs::canonical(bundle() / "lib/bph-webview-host");
    EXPECT_EQ(processes_running(host).size(), 1u);

    // Quit asks the backend to stop, destroys the window and ends with 0.
    ASSERT_TRUE(bus.click(*name, TRAY_PATH, item_id(items, "Quit Bravik Print Helper"))) << bus.last_error();
    EXPECT_EQ(app.wait_for_exit(), std::optional(0)) << app.errors();
    auto text = log();
    EXPECT_NE(text.find("Quitting..."), std::string::npos) << text;
    EXPECT_NE(text.find("Backend shutdown successful!: "), std::string::npos) << text;
    // The quit's own record, not the start-up request's: the backend's end of output must not have cut it off.
    EXPECT_NE(text.find("[bravik_print_helper::helpers::tray_helper][INFO] Backend shutdown successful!: "),
        std::string::npos)
        << text;
    EXPECT_TRUE(eventually(
        [&] { return processes_running(fs::canonical(bundle() / "bin/bravik-print-helper-backend")).empty(); }));
    EXPECT_TRUE(processes_running(host).empty()) << "the web-view host outlived the application";
}

TEST_F(EndToEnd, AKilledApplicationTakesItsWebViewHostWithIt)
{
    auto& app = start(bundle());
    ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
    ASSERT_TRUE(eventually([&] {
        return test_support::x_windows_titled("Bravik Print Helper", app.pid()).size() == 1;
    })) << "no main window on the first start";
    auto host = fs::canonical(bundle() / "lib/bph-webview-host");
    ASSERT_EQ(processes_running(host).size(), 1u);

    app.kill_hard();
    EXPECT_TRUE(eventually([&] { return processes_running(host).empty(); })) << "the web-view host outlived a kill";
}

TEST_F(EndToEnd, AStartWithNoWindowMapsNoWebKitAndTheMainWindowOpensClosesAndReopensFromTheTray)
{
    auto config = home / ".config" / IDENTIFIER;
    fs::create_directories(config);
    std::ofstream(config / "autolaunch.prefs");
    std::ofstream(config / "bravik.prefs");
    auto& app = start(bundle());
    std::optional<std::string> name;
    int open_item = -1;
    ASSERT_TRUE(eventually([&] {
        for (auto const& owner : bus.unique_names_of(app.pid()))
            if (auto layout = bus.layout(owner, TRAY_PATH);
                layout && (open_item = item_id(*layout, "Open Bravik Print Helper")) >= 0)
                name = owner;
        return name.has_value();
    })) << app.errors();
    auto webkit_mapped = [](pid_t pid) {
        return test_support::maps_file_containing(pid, "libwebkit2gtk")
            || test_support::maps_file_containing(pid, "libjavascriptcoregtk");
    };
    auto web_processes = [&] {
        auto tree = test_support::process_tree(app.pid());
        return std::ranges::count_if(
            tree, [](pid_t pid) { return test_support::process_name(pid).starts_with("WebKit"); });
    };
    auto hosts = [&] {
        std::vector<pid_t> found;
        for (pid_t pid : test_support::process_tree(app.pid()))
            if (test_support::process_name(pid) == "bph-webview-hos")
                found.push_back(pid);
        return found;
    };
    auto tree = [&] {
        auto pids = test_support::process_tree(app.pid());
        std::ranges::sort(pids);
        return pids;
    };
    // Settled in the tray: the backend runs, the first health check and update check are done.
    ASSERT_TRUE(backend_listens());
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(webkit_mapped(app.pid())) << "a start with no window maps WebKitGTK";
    EXPECT_TRUE(test_support::x_windows_titled("Bravik Print Helper", app.pid()).empty());
    auto no_window = tree();

    std::vector<pid_t> earlier_hosts;
    for (int round = 1; round <= 2; ++round) {
        if (round == 2)
            fs::remove(config / "bravik.prefs");
        ASSERT_TRUE(bus.click(*name, TRAY_PATH, open_item)) << bus.last_error();
        ASSERT_TRUE(eventually([&] {
            return test_support::x_windows_titled("Bravik Print Helper", app.pid()).size() == 1;
        })) << round;
        // The window lives in the web-view host; the application itself never maps WebKit.
        auto running = hosts();
        ASSERT_EQ(running.size(), 1u) << round;
        EXPECT_EQ(std::ranges::find(earlier_hosts, running[0]), earlier_hosts.end()) << "the old host came back";
        earlier_hosts.push_back(running[0]);
        EXPECT_TRUE(webkit_mapped(running[0])) << round;
        EXPECT_FALSE(webkit_mapped(app.pid())) << round << ": the application maps WebKitGTK with a window open";
        EXPECT_TRUE(eventually([&] { return web_processes() > 0; })) << round;
        if (round == 2 && BPH_WEB_INTERFACE_BUILT) {
            // The reopened page hears the state line and records the first sign-in through the channel.
            EXPECT_TRUE(sign_in_until_the_page_records_it(config)) << app.output();
        }
        // Closed as a user closes it: the application stays in the tray, and the host and WebKit's processes end.
        for (auto window : test_support::x_windows_titled("Bravik Print Helper", app.pid()))
            EXPECT_TRUE(test_support::request_x_window_close(window));
        ASSERT_TRUE(eventually([&] {
            return test_support::x_windows_titled("Bravik Print Helper", app.pid()).empty();
        })) << round;
        EXPECT_TRUE(eventually([&] { return web_processes() == 0; }))
            << "round " << round << ": WebKit's processes live on";
        EXPECT_TRUE(eventually([&] { return hosts().empty(); })) << "round " << round << ": the host lives on";
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(running[0]))) << round << ": the host was not reaped";
        EXPECT_TRUE(eventually([&] { return tree() == no_window; }))
            << "round " << round << ": the process tree is not the one with no window";
        EXPECT_FALSE(app.wait_for_exit(0ms)) << "closing the last window ended the application";
    }
    EXPECT_EQ(app.errors().find("Cannot start the web-view host"), std::string::npos) << app.errors();
    EXPECT_EQ(log().find("ended unexpectedly"), std::string::npos) << log();
}

// The backend ends on POST /shutdown and on nothing else the application does (a killed application leaves it running,
// see above), so a backend that is gone after the application's exit was asked to shut down.
TEST_F(EndToEnd, TerminationSignalsTakeTheQuitPath)
{
    auto backend = fs::canonical(bundle() / "bin/bravik-print-helper-backend");
    for (int number : { SIGTERM, SIGINT, SIGHUP }) {
        std::string name = sigabbrev_np(number);
        SCOPED_TRACE("SIG" + name);
        auto& app = start(bundle());
        ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
        ASSERT_TRUE(backend_listens());
        ASSERT_EQ(processes_running(backend).size(), 1u);

        ASSERT_EQ(::kill(app.pid(), number), 0);
        EXPECT_EQ(app.wait_for_exit(), std::optional(0)) << app.errors();
        auto text = log();
        auto received = text.find(fmt::format("[bravik_print_helper][INFO] SIG{} received\n", name));
        auto quitting = text.find("[bravik_print_helper::helpers::tray_helper][INFO] Quitting...\n");
        auto shut_down = text.find("[bravik_print_helper::helpers::tray_helper][INFO] Backend shutdown successful!: ");
        EXPECT_NE(received, std::string::npos) << text;
        EXPECT_NE(shut_down, std::string::npos) << text;
        EXPECT_TRUE(received < quitting && quitting < shut_down) << text;
        EXPECT_TRUE(eventually([&] { return processes_running(backend).empty(); })) << "the backend was left behind";
    }
}

TEST_F(EndToEnd, ASecondSignalWhileQuittingEndsTheProcessAtOnce)
{
    // The backend takes its time over the shutdown request, so the quit is still waiting when the second signal comes.
    auto script = home / "backend.script";
    std::ofstream(script) << "delay POST /shutdown 20000\n";
    auto& app = start(bundle(), { { "BPH_DEV_BACKEND_SCRIPT", script.string() } });
    ASSERT_TRUE(wait_for_menu(app, START_MENU)) << app.errors();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return log().find("Quitting...") != std::string::npos; }));
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(app.pid(), SIGINT), 0);
    EXPECT_EQ(app.wait_for_exit(), std::optional(128 + SIGINT)) << app.errors();
    // Well before the backend would answer: the process did not wait for the quit.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    EXPECT_EQ(
        log().find("[bravik_print_helper::helpers::tray_helper][INFO] Backend shutdown successful!"), std::string::npos)
        << "the quit was cut short";
}

TEST_F(EndToEnd, ASecondLaunchWithoutADisplayHandsOverToTheRunningInstance)
{
    auto& first = start(bundle());
    ASSERT_TRUE(wait_for_menu(first, START_MENU)) << first.errors();

    auto& second = start(bundle(), { { "DISPLAY", std::nullopt }, { "WAYLAND_DISPLAY", std::nullopt } });
    EXPECT_EQ(second.wait_for_exit(), std::optional(0)) << second.errors();
    EXPECT_TRUE(eventually(
        [&] { return log().find("Second instance launched, focusing existing window") != std::string::npos; }));
    EXPECT_EQ(first.wait_for_exit(0ms), std::nullopt) << "the running instance goes on";
}

namespace {

// A TLS endpoint that takes connections and never answers: an update check against it never ends.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 16) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

}

TEST_F(EndToEnd, AFloodOfStateLinesEndsOnTheLastStateWithItsUpdateChecksFolded)
{
    // Signed in before: no window opens, so only the tray shows the states.
    auto config = home / ".config" / IDENTIFIER;
    fs::create_directories(config);
    std::ofstream(config / "bravik.prefs").close();
    std::ofstream(config / "autolaunch.prefs").close();
    // Every update check hangs: without folding, each line would hold a worker of its own.
    SilentServer silent;
    auto script = home / "backend.script";
    std::ofstream(script)
        << "repeat on POST /flood stdout 5000 0 Bravik::Status::LoggedOut\\nBravik::Status::LoggedIn\\n\n";
    auto& app = start(bundle(),
        { { "BPH_DEV_BACKEND_SCRIPT", script.string() },
            { "DerozOzaze__UpdateEndpointUri",
                fmt::format("https://127.0.0.1:{}/Download/DerozOzaze/update.json", silent.port()) } });
    auto name = wait_for_menu(app, START_MENU);
    ASSERT_TRUE(name) << app.errors();
    ASSERT_TRUE(backend_listens());

    auto flood = platform::http::http_post_empty_body("http://localhost:33420/flood");
    ASSERT_TRUE(flood && flood->status == 200);
    ASSERT_TRUE(eventually([&] { return count_of(log(), "[INFO] Bravik::Status::") == 10'000; }, 60s))
        << count_of(log(), "[INFO] Bravik::Status::") << " state lines recorded";

    ASSERT_TRUE(wait_for_menu(app,
        { "Connected", "---", "Log Out", "---", "Open Bravik Print Helper", "Launch at Login", "---",
            "Quit Bravik Print Helper" }));
    auto connected = decode_png(bundle() / "Resources/images/connected-macos.png");
    std::optional<std::string> icon;
    EXPECT_TRUE(eventually([&] {
        icon = bus.icon_name(*name, TRAY_PATH);
        return icon && decode_png(*icon) == connected;
    })) << icon.value_or("(none)");

    // One check started and never ended; the lines after it owe one more, which waits behind it.
    EXPECT_EQ(count_of(log(), "Checking for updates..."), 1u) << "update checks started";
    auto threads
        = std::distance(fs::directory_iterator(fmt::format("/proc/{}/task", app.pid())), fs::directory_iterator());
    EXPECT_LT(threads, 100) << "threads in the application";
}
