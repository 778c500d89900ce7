// Fixture for the end-to-end tests: the staged bundle (the application, the development backend as its backend,
// Resources) run as a user would run it, in a temporary HOME, under Xvfb and a private session bus. The tray is read
// over D-Bus as an indicator host reads it; the backend is driven over its HTTP interface on port 33420 and through
// its script.
//
// Every wait is bounded; every process a test starts is ended by its pid at tear-down.
#pragma once

#include "platform/http/http.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/tray_bus.hpp"
#include "tests/support/x_windows.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::processes_running;
using test_support::TrayBusClient;
using test_support::TrayMenuItem;

using test_support::read_file;

inline constexpr const char* IDENTIFIER = "com.velmarsystems.bravik-print-helper";
inline constexpr const char* TRAY_PATH = "/org/ayatana/NotificationItem/bravik_print_helper";
inline const std::vector<std::string> START_MENU { "Initializing...", "---", "Open Bravik Print Helper", "---",
    "Quit Bravik Print Helper" };

inline fs::path make_temp_dir(const char* prefix)
{
    std::string pattern = (fs::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    return test_support::eventually(condition, limit, 50ms);
}

// One run of the application: started with the test's environment, its output kept in files.
class AppProcess {
public:
    // `launcher`: a command that runs the application in its place (e.g. nohup), or nothing.
    AppProcess(const fs::path& exe, const std::map<std::string, std::optional<std::string>>& changes,
        const fs::path& output_stem, const std::vector<std::string>& launcher = {})
        : m_stdout(output_stem.string() + ".out")
        , m_stderr(output_stem.string() + ".err")
        , m_child(start(exe, changes, m_stdout, m_stderr, launcher))
    {
    }

    [[nodiscard]] pid_t pid() const { return m_child.pid(); }

    // The exit status (128 + n after signal n), or nullopt when still running after `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = 10s)
    {
        auto status = m_child.wait_for_exit(limit);
        return status ? std::optional(status->shell_code()) : std::nullopt;
    }

    void kill_hard() { m_child.kill_and_reap(); }

    [[nodiscard]] std::string output() const { return read_file(m_stdout); }
    [[nodiscard]] std::string errors() const { return read_file(m_stderr); }

private:
    static test_support::ChildProcess start(const fs::path& exe,
        const std::map<std::string, std::optional<std::string>>& changes, const fs::path& out, const fs::path& err,
        std::vector<std::string> argv)
    {
        std::vector<std::string> environment;
        for (auto const& [name, value] : changes)
            environment.push_back(value ? name + "=" + *value : name);
        argv.push_back(exe.string());
        auto child = test_support::ChildProcess::start({ .argv = argv,
            .environment = environment,
            .out = test_support::Stream::file(out),
            .err = test_support::Stream::file(err) });
        if (!child)
            throw std::runtime_error(child.error());
        return std::move(*child);
    }

    fs::path m_stdout;
    fs::path m_stderr;
    test_support::ChildProcess m_child;
};

class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        (void)platform::http::install_default_tls_crypto_provider();
        s_stage = make_temp_dir("bph-e2e-bundle");
        auto command = fmt::format(
            "bash '{}/scripts/stage-bundle.sh' '{}' '{}/bundle'", BPH_SOURCE_DIR, BPH_BUILD_DIR, s_stage.string());
        s_staged = std::system(command.c_str()) == 0;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_stage, ec);
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_staged) << "staging the bundle failed";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display: run under xvfb-run -a dbus-run-session";
        ASSERT_TRUE(bus.connected()) << "needs a session bus: run under xvfb-run -a dbus-run-session";
        home = make_temp_dir("bph-e2e-home");
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
    }

    void TearDown() override
    {
        apps.clear();
        // A backend left behind by a killed application.
        for (auto const& program :
            { bundle() / "bin/bravik-print-helper-backend", bundle() / "bin/bravik-print-helper" }) {
            for (pid_t pid : processes_running(fs::canonical(program)))
                ::kill(pid, SIGKILL);
            eventually([&] { return processes_running(fs::canonical(program)).empty(); }, 5s);
        }
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    static fs::path bundle() { return s_stage / "bundle"; }
    fs::path log_file() const { return home / ".local/state" / IDENTIFIER / "logs/bravik_tauri.log"; }
    std::string log() const { return read_file(log_file()); }

    AppProcess& start(const fs::path& bundle_dir, std::map<std::string, std::optional<std::string>> changes = {},
        const std::vector<std::string>& launcher = {})
    {
        changes.merge(std::map<std::string, std::optional<std::string>> {
            { "HOME", home.string() },
            { "XDG_RUNTIME_DIR", (home / "run").string() },
            { "XDG_CONFIG_HOME", std::nullopt },
            { "XDG_STATE_HOME", std::nullopt },
            { "XDG_DATA_HOME", std::nullopt },
            { "XDG_CACHE_HOME", (home / "cache").string() },
            { "TAURI_BRAVIK_DEVELOPMENT_MODE", std::nullopt },
            { "BPH_DEV_BACKEND_PORT", std::nullopt },
            // Update checks go to a loopback port where nothing listens, never to the real download server.
            { "DerozOzaze__UpdateEndpointUri", "https://127.0.0.1:9/Download/DerozOzaze/update.json" },
        });
        auto stem = home / fmt::format("app-{}", apps.size());
        apps.push_back(std::make_unique<AppProcess>(bundle_dir / "bin/bravik-print-helper", changes, stem, launcher));
        return *apps.back();
    }

    // The bus name of `app`'s status item once its menu shows `labels`; nullopt after 10 s.
    std::optional<std::string> wait_for_menu(
        const AppProcess& app, const std::vector<std::string>& labels, std::vector<TrayMenuItem>* items = nullptr)
    {
        std::optional<std::string> found;
        std::vector<std::string> last;
        eventually(
            [&] {
                for (auto const& name : bus.unique_names_of(app.pid())) {
                    if (auto layout = bus.layout(name, TRAY_PATH)) {
                        last = test_support::labels_of(*layout);
                        if (last == labels) {
                            found = name;
                            if (items)
                                *items = *layout;
                            return true;
                        }
                    }
                }
                return false;
            },
            30s); // a hang catcher: a start under sanitizers on a busy machine takes seconds
        if (!found)
            ADD_FAILURE() << "menu seen last: " << ::testing::PrintToString(last) << "; bus: " << bus.last_error();
        return found;
    }

    // The backend's process can exist a moment before it listens.
    static bool backend_listens()
    {
        return eventually([] {
            auto ping = platform::http::http_get("http://localhost:33420/ping");
            return ping && ping->status == 200;
        });
    }

    static platform::shell::Image decode_png(const fs::path& path)
    {
        auto bytes = read_file(path);
        auto image = platform::shell::decode_icon_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return image.value_or(platform::shell::Image {});
    }

    TrayBusClient bus;
    fs::path home;
    std::vector<std::unique_ptr<AppProcess>> apps;

    static inline fs::path s_stage;
    static inline bool s_staged = false;
};

// Signs in at the backend until the page has acted on a state line and recorded the first sign-in through the
// channel: the page may still be loading when the first line comes.
inline bool sign_in_until_the_page_records_it(const fs::path& config)
{
    return eventually(
        [&] {
            auto login = platform::http::http_post_empty_body("http://localhost:33420/login");
            return login && login->status == 200 && eventually([&] { return fs::exists(config / "bravik.prefs"); }, 1s);
        },
        20s);
}

inline int item_id(const std::vector<TrayMenuItem>& items, const std::string& label)
{
    for (auto const& item : items)
        if (item.label == label)
            return item.id;
    return -1;
}

}
