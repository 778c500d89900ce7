// The process-manager plugin's setup on the headless shell: the backend's environment and input, the fatal start-up
// failures, and the shutdown request to a stale backend against real loopback servers.
#include "src/app.hpp"
#include "src/helpers/tray_helper.hpp"
#include "tests/src/backend_fixture.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

using namespace bravik_print_helper;
using namespace bravik_print_helper::plugins::tauri_plugin_process_manager;
using platform::log::CapturedRecord;
using platform::log::Level;

namespace {

constexpr const char* TARGET = "bravik_print_helper::plugins::tauri_plugin_process_manager";

class BackendLaunch : public test_support::BackendFixture { };

// The lines the listener echoed, without "Stdout: " and the echo's own line feed.
std::vector<std::string> echoed_lines(const std::string& printed)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = printed.find("Stdout: ", at)) != std::string::npos) {
        // 8 is the length of "Stdout: ".
        at += 8;
        auto end = printed.find('\n', at);
        lines.push_back(printed.substr(at, end - at));
        at = end;
    }
    return lines;
}

std::optional<std::size_t> index_of(const std::vector<CapturedRecord>& records, std::string_view message)
{
    for (std::size_t i = 0; i < records.size(); ++i)
        if (records[i].message == message)
            return i;
    return std::nullopt;
}

}

TEST_F(BackendLaunch, TheBackendGetsFiveVariablesOnTopOfTheInheritedEnvironmentAndNoInput)
{
    test_support::ScopedEnvironment environment { { "CHILD_CHECK_STDIN", "1" }, { "CHILD_DUMP_ENV", "1" },
        { "BPH_TEST_INHERITED", "kept" }, { "APP_VER", "stale" }, { "RES_DIR", "stale" } };
    auto config = test_support::test_shell_config();
    // The expected APP_VER below is 3.11.22005: the pre-release and build parts of this version
    // are not passed on.
    config.version = "3.11.22005-rc.1+build.7";

    // The backend's echoed lines arrive on this process's standard output, so it is captured
    // across the whole run.
    testing::internal::CaptureStdout();
    auto& running = launch({ process_manager_plugin(BACKEND_PROGRAM_NAME, options()) }, config);
    EXPECT_TRUE(running.started());
    auto ended = running.wait_for_exit();
    auto lines = echoed_lines(testing::internal::GetCapturedStdout());
    EXPECT_EQ(ended, std::optional(std::expected<int, std::string>(0)));

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "stdin: eof");
    std::map<std::string, std::vector<std::string>> seen;
    for (auto const& line : lines)
        if (auto eq = line.find('='); eq != std::string::npos)
            seen[line.substr(0, eq)].push_back(line.substr(eq + 1));

    std::error_code ec;
    // /proc/self/exe gives the test executable's path; BIN_DIR is expected to be its directory,
    // with links resolved.
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    const std::map<std::string, std::string> expected {
        { "RES_DIR", resources().string() },
        { "APP_DIR", platform::shell::app_config_dir_for(config.identifier)->string() },
        { "BIN_DIR", std::filesystem::canonical(exe_dir).string() },
        { "LOG_DIR", platform::shell::app_log_dir_for(config.identifier)->string() },
        { "APP_VER", "3.11.22005" },
        { "BPH_TEST_INHERITED", "kept" },
        { "HOME", home().path() },
    };
    for (auto const& [name, value] : expected)
        EXPECT_EQ(seen[name], std::vector<std::string> { value }) << name;
}

TEST_F(BackendLaunch, SetupFailuresStopTheStartUpWithTheirMessageAndNoStatusItem)
{
    // Pointing an XDG directory variable here makes the config or log directory lookup fail.
    auto bad = home().path() + "/not-utf8-\xff";
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string version;
        std::string message; // the error's beginning
        bool shutdown_requested;
    } cases[] = {
        { "missing executable", "no-such-backend", {}, "1.2.3", "Failed to spawn sidecar: ", true },
        { "config dir", BACKEND_PROGRAM_NAME, { { "XDG_CONFIG_HOME", bad } }, "1.2.3", "failed to get app_config_dir",
            false },
        { "log dir", BACKEND_PROGRAM_NAME, { { "XDG_STATE_HOME", bad } }, "1.2.3", "failed to get app_log_dir", false },
        { "version", BACKEND_PROGRAM_NAME, {}, "three", "failed to read the application version: ", false },
    };
    for (auto const& c : cases) {
        // The override lives for one iteration and is restored before the next case. Only the
        // case's first pair is applied.
        std::optional<test_support::ScopedEnvironment> environment;
        if (!c.environment.empty())
            environment.emplace(std::initializer_list<std::pair<std::string, std::string>> { c.environment.front() });
        auto config = test_support::test_shell_config();
        config.version = c.version;
        platform::log::clear_captured_records();

        auto& running = launch({ process_manager_plugin(c.program, options()) }, config);
        EXPECT_FALSE(running.started()) << c.what;
        auto ended = running.wait_for_exit();
        ASSERT_TRUE(ended && !ended->has_value()) << c.what;
        auto const prefix = std::string("failed to setup plugin `child_process_manager_plugin`: ") + c.message;
        EXPECT_TRUE(ended->error().starts_with(prefix)) << c.what << ": " << ended->error();
        EXPECT_FALSE(running.headless().tray(helpers::tray_helper::TRAY_ID)) << c.what;

        auto records = records_of_this_module();
        bool shutdown_logged = false;
        for (auto const& record : records) {
            shutdown_logged = shutdown_logged || record.message.starts_with("Backend shutdown successful!: ");
            // No case reaches the point of listening to the backend.
            EXPECT_NE(record.message, "Listening to Backend") << c.what;
        }
        EXPECT_EQ(shutdown_logged, c.shutdown_requested) << c.what;
    }
}

TEST_F(BackendLaunch, AStaleBackendThatAnswersIsAnErrorAndTheNewBackendStartsAnyway)
{
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shutdowns; // Content-Length, body
    // The stale server refuses shutdown with status 500. The error is logged before "Listening to
    // Backend", and the new backend still starts and ends with code 0.
    test_support::LoopbackServer stale([&](httplib::Server& server) {
        server.Post("/shutdown", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            shutdowns.emplace_back(request.get_header_value("Content-Length"), request.body);
            response.status = 500;
        });
        server.Get("/ping", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
        server.Post("/reconnect", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    });
    auto supervision = options();
    supervision.backend_port = stale.port();

    auto& running = launch({ process_manager_plugin(BACKEND_PROGRAM_NAME, supervision) });
    EXPECT_EQ(running.wait_for_exit(), std::optional(std::expected<int, std::string>(0)));
    // Its kept connection to the server closes with it.
    m_monitor_stop.request_stop();

    auto records = records_of_this_module();
    auto error = index_of(records, "This should never happen");
    auto listening = index_of(records, "Listening to Backend");
    auto terminated = index_of(records, "BVH Backend terminated with code: 0");
    ASSERT_TRUE(error && listening && terminated);
    EXPECT_EQ(records[*error].level, Level::Error);
    EXPECT_LT(*error, *listening);
    EXPECT_LT(*listening, *terminated);
    std::lock_guard lock(mutex);
    // Exactly one shutdown request arrives, with Content-Length 0 and an empty body.
    EXPECT_EQ(shutdowns, (std::vector<std::pair<std::string, std::string>> { { "0", "" } }));
}

TEST_F(BackendLaunch, StaleBackendShutdownAgainstRealServers)
{
    auto answering = [](int status) {
        return std::make_unique<test_support::LoopbackServer>([status](httplib::Server& server) {
            server.Post("/shutdown",
                [status](const httplib::Request&, httplib::Response& response) { response.status = status; });
        });
    };
    using Mode = test_support::RawLoopbackServer::Mode;
    struct Case {
        const char* what;
        std::function<std::uint16_t()> serve;
        Level level;
    };
    // Declared outside the table so that the server a case's serve() creates lives through that
    // case. Assigning `http` again destroys the previous server.
    std::unique_ptr<test_support::RawLoopbackServer> raw;
    std::unique_ptr<test_support::LoopbackServer> http;
    Case cases[] = {
        { "nothing listens", [] { return test_support::unused_loopback_port(); }, Level::Info },
        { "closes without answering",
            [&] {
                raw = std::make_unique<test_support::RawLoopbackServer>(Mode::CloseAfterRequest);
                return raw->port();
            },
            Level::Info },
        { "answers 500",
            [&] {
                http = answering(500);
                return http->port();
            },
            Level::Error },
        { "answers 204",
            [&] {
                http = answering(204);
                return http->port();
            },
            Level::Error },
    };
    // No server, or one that closes without answering, is logged at Info as a successful shutdown.
    // Any HTTP answer, even 204, is logged at Error.
    for (auto const& c : cases) {
        auto port = c.serve();
        platform::log::clear_captured_records();
        stop_stale_backend(port, std::chrono::seconds(5));
        auto records = records_of_this_module();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].level, c.level) << c.what;
        auto const& message = records[0].message;
        if (c.level == Level::Error) {
            EXPECT_EQ(message, "This should never happen") << c.what;
        } else {
            // The prefix is 30 characters, so a size above 31 requires at least two characters of
            // detail after it.
            EXPECT_TRUE(message.starts_with("Backend shutdown successful!: ") && message.size() > 31)
                << c.what << ": " << message;
        }
    }
    ASSERT_TRUE(raw);
    auto requests = raw->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The raw server saw one request: a POST to /shutdown with an empty body.
    EXPECT_TRUE(requests[0].starts_with("POST /shutdown HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("Content-Length: 0\r\n"), std::string::npos) << requests[0];
}

TEST_F(BackendLaunch, ASilentStaleBackendIsGivenUpAfterTheTimeLimit)
{
    // The silent server accepts the connection but never answers, so the call must wait out its
    // one-second limit. It counts as Info, with the time kept between 950 ms and 10 s.
    test_support::RawLoopbackServer silent(test_support::RawLoopbackServer::Mode::Silent);
    platform::log::clear_captured_records();
    auto started = std::chrono::steady_clock::now();
    stop_stale_backend(silent.port(), std::chrono::seconds(1));
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(10));
    auto records = records_of_this_module();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Info);
    EXPECT_TRUE(records[0].message.starts_with("Backend shutdown successful!: ")) << records[0].message;
    EXPECT_EQ(silent.requests().size(), 1u);
}
