// End to end: the staged application updates itself. Two variants of the application are built over configuration
// records that trust a test certificate authority and a test release key; the second carries a higher version. Each
// is staged as a bundle with the development backend. A loopback HTTPS server offers the second bundle as a signed
// release made by tools/release. The first bundle is started as a user would start it, in a temporary HOME, on an
// X server of the test's own (a known screen size for the click) and the session bus of the environment
// (`xvfb-run -a dbus-run-session -- ctest`): a state line of the backend brings "Update available" to the exported
// tray menu, a click on it opens the update window, a click on its "Update" button calls "start_update", and the
// application comes back as the new version, whose backend sees the new APP_VER.
//
// Every wait is bounded; every process the test causes is ended by its pid at tear-down.
#include "tests/platform/updater/test_support.hpp"
#include "tests/platform/updater/update_suite.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/tray_bus.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater_test::read_file;
using updater_test::write_file;

namespace {

constexpr const char* IDENTIFIER = "com.velmarsystems.bravik-print-helper";
constexpr const char* TRAY_PATH = "/org/ayatana/NotificationItem/bravik_print_helper";
constexpr const char* UPDATE_WINDOW_TITLE = "Update Bravik Print Helper";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    return test_support::eventually(condition, limit, 50ms);
}

std::map<std::string, std::string> current_environment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (auto eq = text.find('='); eq != std::string::npos)
            environment[text.substr(0, eq)] = text.substr(eq + 1);
    }
    return environment;
}

// One started program with its own environment; its outputs go to one file. Killed at destruction unless reaped.
class Child {
public:
    Child(std::vector<std::string> argv, const std::map<std::string, std::string>& environment, const fs::path& output,
        int extra_fd = -1)
        : m_child(start(std::move(argv), environment, output, extra_fd))
    {
    }

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }

    // The exit status (128 + n after signal n), or nullopt while it runs.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit)
    {
        auto status = m_child.wait_for_exit(limit);
        return status ? std::optional(status->shell_code()) : std::nullopt;
    }

private:
    static test_support::ChildProcess start(std::vector<std::string> argv,
        const std::map<std::string, std::string>& environment, const fs::path& output, int extra_fd)
    {
        test_support::ChildOptions options { .argv = std::move(argv),
            .clean_environment = true,
            .search_path = true,
            .out = test_support::Stream::file(output),
            .err = test_support::Stream::same_as_stdout() };
        for (auto const& [name, value] : environment)
            options.environment.push_back(name + "=" + value);
        if (extra_fd >= 0)
            options.inherited_fds.push_back(extra_fd);
        auto child = test_support::ChildProcess::start(std::move(options));
        if (!child)
            throw std::runtime_error(child.error());
        return std::move(*child);
    }

    test_support::ChildProcess m_child;
};

void end_processes(const std::vector<pid_t>& pids)
{
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
}

// Our children that no Child object owns: processes of killed applications adopted by this (subreaper) process.
void end_adopted_children()
{
    end_processes(test_support::child_processes(::getpid()));
}

// The restarted application and the backends are not our children: they are found by where their executables lie.
void end_processes_below(const fs::path& dir)
{
    end_processes(test_support::processes_running_below(dir));
}

int run(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment, const fs::path& log)
{
    Child child(argv, environment, log);
    return child.wait_for_exit(30s).value_or(-1);
}

// An X server of the test's own, with a screen large enough for the update window.
class OwnDisplay {
public:
    explicit OwnDisplay(const fs::path& dir)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        m_server = std::make_unique<Child>(std::vector<std::string> { "Xvfb", "-displayfd", std::to_string(fds[1]),
                                               "-screen", "0", "1280x1024x24", "-nolisten", "tcp" },
            current_environment(), dir / "xvfb.log", fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (number.empty())
            throw std::runtime_error("Xvfb did not start: " + read_file(dir / "xvfb.log"));
        m_name = ":" + number;
    }
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    std::unique_ptr<Child> m_server;
    std::string m_name;
};

class UpdateEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The restarted application and the backends of killed applications become our children, so we reap them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        updater_test::clear_proxy_environment();
        s_shared = new updater_test::TempDir();
        s_ready = prepare();
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        delete s_shared;
        s_shared = nullptr;
    }

    // Both bundles, the certificate authority the variants trust, the release and the server that offers it.
    static bool prepare()
    {
        auto const& root = s_shared->path();
        for (auto const& [name, program] : { std::pair { "old", E2E_OLD_APP }, std::pair { "new", E2E_NEW_APP } }) {
            auto staged = root / name;
            auto command = fmt::format(
                "bash '{}/scripts/stage-bundle.sh' '{}' '{}'", BPH_SOURCE_DIR, BPH_BUILD_DIR, staged.string());
            if (std::system(command.c_str()) != 0)
                return false;
            fs::copy_file(program, staged / "bin/bravik-print-helper", fs::copy_options::overwrite_existing);
        }
        auto certificates = updater_test::make_test_certificates(root);
        fs::copy_file(certificates.ca_file, E2E_CA_FILE, fs::copy_options::overwrite_existing);
        s_server = std::make_unique<updater_test::TestServer>(&certificates);

        auto release = root / "release";
        auto status = run({ "bash", RELEASE_TOOL, "--bundle", (root / "new").string(), "--version", E2E_NEW_VERSION,
                              "--base-url", s_server->url("/Download/DerozOzaze"), "--secret-key", E2E_SECRET_KEY,
                              "--out", release.string(), "--notes", "End-to-end release" },
            current_environment(), root / "release.log");
        if (status != 0)
            return false;
        for (auto const& entry : fs::directory_iterator(release))
            s_server->serve("/Download/DerozOzaze/" + entry.path().filename().string(), read_file(entry.path()));
        return true;
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << "staging the bundles or making the release failed; see " << s_shared->path();
        ASSERT_TRUE(bus.connected()) << "needs a session bus: run under xvfb-run -a dbus-run-session";
        home = dir.path() / "home";
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        // Neither the first-run window nor the launch-at-login entry belongs to this test.
        auto config = home / ".config" / IDENTIFIER;
        write_file(config / "bravik.prefs", "");
        write_file(config / "autolaunch.prefs", "");
        bundle = dir.path() / "opt" / "bravik-print-helper";
        fs::create_directories(bundle.parent_path());
        fs::copy(s_shared->path() / "old", bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        display = std::make_unique<OwnDisplay>(dir.path());
    }

    void TearDown() override
    {
        app.reset();
        end_processes_below(dir.path());
        display.reset();
        end_adopted_children();
    }

    std::map<std::string, std::string> app_environment(const fs::path& backend_script) const
    {
        auto environment = current_environment();
        for (const char* name :
            { "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "BPH_DEV_BACKEND_PORT",
                "TAURI_BRAVIK_DEVELOPMENT_MODE", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY" })
            environment.erase(name);
        environment["HOME"] = home.string();
        environment["XDG_RUNTIME_DIR"] = (home / "run").string();
        environment["XDG_CACHE_HOME"] = (home / "cache").string();
        environment["DISPLAY"] = display->name();
        environment["BPH_DEV_BACKEND_SCRIPT"] = backend_script.string();
        environment["DerozOzaze__UpdateEndpointUri"] = s_server->url("/Download/DerozOzaze/update.json");
        return environment;
    }

    std::optional<std::vector<test_support::TrayMenuItem>> tray_entries(pid_t pid, std::string& bus_name)
    {
        for (auto const& name : bus.unique_names_of(pid))
            if (auto entries = bus.layout(name, TRAY_PATH)) {
                bus_name = name;
                return entries;
            }
        return std::nullopt;
    }

    // The X window of the update page, once it is mapped.
    std::optional<std::string> update_window()
    {
        auto environment = current_environment();
        environment["DISPLAY"] = display->name();
        auto found = dir.path() / "xdotool-search.out";
        if (run({ "xdotool", "search", "--onlyvisible", "--name", fmt::format("^{}$", UPDATE_WINDOW_TITLE) },
                environment, found)
            != 0)
            return std::nullopt;
        auto text = read_file(found);
        auto end = text.find('\n');
        if (end == 0 || end == std::string::npos)
            return std::nullopt;
        return text.substr(0, end);
    }

    // Clicks at a point of the window, in window coordinates.
    bool click_in_window(const std::string& window, int x, int y)
    {
        auto environment = current_environment();
        environment["DISPLAY"] = display->name();
        return run({ "xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1" },
                   environment, dir.path() / "xdotool-click.out")
            == 0;
    }

    static updater_test::TempDir* s_shared;
    static bool s_ready;
    static std::unique_ptr<updater_test::TestServer> s_server;

    updater_test::TempDir dir;
    fs::path home;
    fs::path bundle;
    std::unique_ptr<OwnDisplay> display;
    test_support::TrayBusClient bus;
    std::unique_ptr<Child> app;
};

updater_test::TempDir* UpdateEndToEnd::s_shared = nullptr;
bool UpdateEndToEnd::s_ready = false;
std::unique_ptr<updater_test::TestServer> UpdateEndToEnd::s_server;

}

// The update window's page with its "Update" button exists only in a build with the web interface.
#if BPH_E2E_WITH_WEB_INTERFACE
namespace {

pid_t process_running(const fs::path& exe)
{
    auto pids = test_support::processes_running(exe);
    return pids.empty() ? -1 : pids.front();
}

}

TEST_F(UpdateEndToEnd, AStateLineOffersTheUpdateAndStartUpdateRestartsIntoIt)
{
    auto env_file = home / "backend-env.txt";
    auto script = home / "backend.script";
    // A state line every 2 s: a check that ends before the tray exists sets the flag with no menu to show it, and the
    // next line's refresh shows it.
    std::string lines = fmt::format("env file {}\n", env_file.string());
    for (int at = 1000; at <= 29000; at += 2000)
        lines += fmt::format("print at {} stdout Bravik::Status::LoggedOut\n", at);
    write_file(script, lines);
    auto output = dir.path() / "app.out";
    app = std::make_unique<Child>(
        std::vector<std::string> { (bundle / "bin/bravik-print-helper").string() }, app_environment(script), output);
    auto backend_sees = [&](const std::string& version) {
        return read_file(env_file).find("\nAPP_VER=" + version + "\n") != std::string::npos;
    };
    ASSERT_TRUE(eventually([&] { return backend_sees(E2E_OLD_VERSION); }))
        << "the backend did not start: " << read_file(output);

    std::string bus_name;
    bool offered = eventually(
        [&] {
            auto entries = tray_entries(app->pid(), bus_name);
            return std::ranges::any_of(entries.value_or(std::vector<test_support::TrayMenuItem> {}),
                [](auto const& entry) { return entry.label == "Update available"; });
        },
        30s);
    ASSERT_TRUE(offered) << "the tray never offered the update: " << read_file(output);
    // The unpacking code (libarchive and what it needs) is loaded by an installation only.
    EXPECT_FALSE(test_support::maps_file_containing(app->pid(), "libarchive"));

    // Every state line replaces the menu and its entry ids, so look the entry up again before each click.
    std::optional<std::string> window;
    bool opened = eventually(
        [&] {
            for (auto const& entry :
                tray_entries(app->pid(), bus_name).value_or(std::vector<test_support::TrayMenuItem> {}))
                if (entry.label == "Update available")
                    bus.click(bus_name, TRAY_PATH, entry.id);
            return eventually([&] { return (window = update_window()).has_value(); }, 2s);
        },
        30s);
    ASSERT_TRUE(opened) << "no update window: " << read_file(output);

    // The button "Update" sits at the right end of the 88 px footer of the 720 x 360 window. A click before the page
    // has drawn it does nothing, so click until the command arrives.
    bool started = eventually(
        [&] {
            if (!click_in_window(*window, 720 - 24 - 12, 360 - 44))
                return false;
            return eventually([&] { return read_file(output).find("Updating...") != std::string::npos; }, 1500ms);
        },
        30s);
    ASSERT_TRUE(started) << "\"start_update\" never arrived: " << read_file(output);

    EXPECT_EQ(app->wait_for_exit(60s), std::optional<int>(0))
        << "the old process ends with 0 when it restarts: " << read_file(output);
    EXPECT_TRUE(eventually([&] { return backend_sees(E2E_NEW_VERSION); }, 30s))
        << "the new backend did not see the new version: " << read_file(output);
    auto text = read_file(output);
    EXPECT_NE(text.find("Update found. Downloading now."), std::string::npos) << text;
    EXPECT_NE(text.find("Update installed"), std::string::npos) << text;
    EXPECT_EQ(read_file(bundle / "bin/bravik-print-helper"), read_file(E2E_NEW_APP));
    EXPECT_GT(process_running(bundle / "bin/bravik-print-helper"), 0) << "the new version runs from the bundle";
    auto names = updater_test::list_names(bundle.parent_path());
    std::erase(names, ".bravik-print-helper.update-lock");
    EXPECT_EQ(names, std::vector<std::string> { "bravik-print-helper" });
}

#endif

// What an interrupted installation left is dealt with before anything reads the bundle, and the outcome is written to
// the log once it exists: one record, or none when there was nothing to do.
TEST_F(UpdateEndToEnd, AStartRecoversAnInterruptedInstallationAndLogsTheOutcome)
{
    auto parent = bundle.parent_path();
    auto download = parent / ".bravik-print-helper.update-download";
    auto staged_program = parent / ".bravik-print-helper.update-staging/bin/bravik-print-helper";
    auto journal = parent / ".bravik-print-helper.update-journal";
    auto lock = parent / ".bravik-print-helper.update-lock";
    struct Case {
        const char* name;
        std::function<void()> leave;
        const char* record; // how the one record begins; nullptr: no record
        std::vector<std::string> names; // beside the bundle afterwards, the lock file aside
    } cases[] = {
        { "killed before the exchange: a download and a staged tree, no journal",
            [&] {
                write_file(download, "partial archive");
                write_file(staged_program, "#!/bin/sh\nexit 7\n", fs::perms(0755));
            },
            "[bravik_print_helper][INFO] Rolled back an interrupted update of ", { "bravik-print-helper" } },
        { "killed after the exchange: the journal names the bundle, the old tree waits at the staging path",
            [&] {
                write_file(staged_program, "#!/bin/sh\nexit 7\n", fs::perms(0755));
                struct stat st { };
                ASSERT_EQ(::stat(bundle.c_str(), &st), 0);
                write_file(journal,
                    fmt::format("bravik-update-journal 1\nstaged {} {}\n", static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino)));
            },
            "[bravik_print_helper][INFO] Finished an interrupted update of ", { "bravik-print-helper" } },
        { "recovery fails: the lock cannot be taken",
            [&] {
                write_file(download, "partial archive");
                fs::create_directories(lock / "in-the-way");
            },
            "[bravik_print_helper][ERROR] Failed to recover an interrupted update of ",
            { ".bravik-print-helper.update-download", "bravik-print-helper" } },
        { "nothing to recover", [] {}, nullptr, { "bravik-print-helper" } },
    };
    auto log = home / ".local/state" / IDENTIFIER / "logs/bravik_tauri.log";
    auto script = home / "backend.script";
    write_file(script, "");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        auto before = updater_test::snapshot_tree(bundle);
        auto output = dir.path() / "app.out";
        app = std::make_unique<Child>(std::vector<std::string> { (bundle / "bin/bravik-print-helper").string() },
            app_environment(script), output);

        std::string bus_name;
        EXPECT_TRUE(eventually([&] { return tray_entries(app->pid(), bus_name).has_value(); }))
            << "the application did not start: " << read_file(output);
        auto names = updater_test::list_names(parent);
        std::erase(names, ".bravik-print-helper.update-lock");
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(updater_test::snapshot_tree(bundle), before);

        // The log is set up before the tray exists.
        std::vector<std::string> recovery_lines;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);)
            if (line.find("interrupted update") != std::string::npos)
                recovery_lines.push_back(line);
        if (c.record) {
            ASSERT_EQ(recovery_lines.size(), 1u) << read_file(log);
            EXPECT_NE(recovery_lines[0].find(c.record + bundle.string()), std::string::npos) << recovery_lines[0];
        } else {
            EXPECT_TRUE(recovery_lines.empty()) << read_file(log);
        }

        app.reset();
        end_processes_below(dir.path());
        fs::remove_all(download);
        fs::remove_all(parent / ".bravik-print-helper.update-staging");
        fs::remove_all(journal);
        fs::remove_all(lock);
    }
}
