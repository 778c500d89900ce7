// The output listener against a real child process: the stand-in backend writes the bytes a test gives it, the
// listener runs to the end of the stream, and the test reads what reached the flags, the tray, the event listeners,
// standard output and the log.
#include "src/helpers/backend_endpoint.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/quit_state.hpp"
#include "tests/src/backend_fixture.hpp"
#include "tests/support/hex.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace bravik_print_helper;
using namespace bravik_print_helper::plugins::tauri_plugin_process_manager;
using models::auth_state::AuthFlags;
using platform::log::Level;
using test_support::hex;

namespace {

class BackendListener : public test_support::BackendFixture {
protected:
    void SetUp() override
    {
        BackendFixture::SetUp();
        ASSERT_TRUE(launch({}).started());
    }

    // Runs the listener over a fresh backend to the end of its output, on a thread of its own. With `while_running`,
    // the backend stays up after its output until that has run: the application ends with the backend.
    void listen(std::map<std::string, std::string> backend_variables, UpdateCheckHook hook = {},
        const std::function<void()>& while_running = {})
    {
        auto go = std::filesystem::path(home().path()) / "backend-may-end";
        std::filesystem::remove(go);
        if (while_running)
            backend_variables["CHILD_AWAIT_FILE"] = go.string();
        auto spawned = spawn_backend(backend_variables);
        std::thread listener([&] {
            backend_output_listener_task(
                platform::shell::clone_app_handle(app().app()), std::move(spawned.events), hook);
        });
        if (while_running) {
            while_running();
            std::ofstream(go).close();
        }
        listener.join();
    }

    std::string status_text()
    {
        auto tray = app().headless().tray(helpers::tray_helper::TRAY_ID);
        return tray && !tray->menu.items.empty() ? tray->menu.items[0].text : "";
    }
};

struct Seen {
    std::string payload;
    AuthFlags flags;
};

// Finds `parts` in `text` in this order; "" when all were found, else the first one missing.
std::string missing_in_order(const std::string& text, const std::vector<std::string>& parts)
{
    std::size_t at = 0;
    for (auto const& part : parts) {
        auto found = text.find(part, at);
        if (found == std::string::npos)
            return part;
        at = found + part.size();
    }
    return {};
}

}

TEST_F(BackendListener, StateLinesSetTheFlagsRefreshTheTrayAndReachListenersInOrder)
{
    auto handle = app().app();
    auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(handle);
    std::mutex mutex;
    std::vector<Seen> seen;
    // Called on the listener's thread right after the state was applied.
    platform::shell::listen_event(handle, "tauri_ipc_event", [&](const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        seen.push_back({ payload.get<std::string>(), auth->snapshot() });
    });
    std::atomic<int> update_checks { 0 };

    struct Step {
        std::string line;
        Seen expected;
    };
    const AuthFlags in { true, false, false }, off { true, true, false }, out { false, false, false };
    const std::vector<Step> steps {
        { "Bravik::x::LoggedIn\n", { "LoggedIn", in } },
        { "Bravik::x::Offline\n", { "Offline", off } },
        { "Bravik::x::CheckForUpdate\n", { "CheckForUpdate", off } },
        { "Bravik::x::Ready\n", { "CheckForUpdate", off } },
        { "Bravik::x::LoggedOut\n", { "LoggedOut", out } },
        // The same line twice: two events.
        { "Bravik::x::LoggedIn\n", { "LoggedIn", in } },
        { "Bravik::x::LoggedIn\n", { "LoggedIn", in } },
        { "BravikFoo::x::Offline-LoggedIn", { "Offline", off } },
    };
    std::string bytes;
    for (auto const& step : steps)
        bytes += step.line;

    // Refreshes and update checks run apart from the listener, folded: the tray ends on the last state, with at most
    // one refresh per line that changes the flags and at least one check. The last line has no terminator, so it comes
    // only with the end of the output, which ends the application: the tray is read once the line before it is in.
    auto connected = helpers::tray_helper::load_tray_icon(false);
    int refreshes = 0;
    testing::internal::CaptureStdout();
    listen(
        { { "CHILD_STDOUT_HEX", hex(bytes) } },
        [&](const platform::shell::AppHandle& app) {
            EXPECT_TRUE(static_cast<bool>(app));
            ++update_checks;
        },
        [&] {
            EXPECT_TRUE(test_support::eventually([&] {
                std::lock_guard lock(mutex);
                return seen.size() == steps.size() - 1;
            }));
            EXPECT_TRUE(test_support::eventually([&] {
                auto tray = app().headless().tray(helpers::tray_helper::TRAY_ID);
                return status_text() == "Connected" && tray->icon == connected;
            })) << status_text();
            refreshes = app().headless().tray(helpers::tray_helper::TRAY_ID)->menu_replacements;
            EXPECT_TRUE(test_support::eventually([&] { return update_checks >= 1; }));
        });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "state lines are not echoed";

    ASSERT_EQ(seen.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        auto const& want = steps[i].expected;
        EXPECT_EQ(seen[i].payload, want.payload) << i;
        EXPECT_EQ(seen[i].flags, want.flags) << i;
    }
    EXPECT_GE(refreshes, 1);
    EXPECT_LE(refreshes, 5);
    EXPECT_LE(update_checks, int(steps.size()));

    // Each state line is logged whole, terminator included, after its effects.
    std::vector<std::string> logged;
    for (auto const& record : records_of_this_module())
        if (record.level == Level::Info && record.message.starts_with("Bravik"))
            logged.push_back(record.message);
    std::vector<std::string> lines;
    for (auto const& step : steps)
        lines.push_back(step.line);
    EXPECT_EQ(logged, lines);
    EXPECT_EQ(app().wait_for_exit(), std::optional(std::expected<int, std::string>(0)));
}

TEST_F(BackendListener, OtherLinesAreEchoedWithTheirTerminatorAndStderrIsNeverApplied)
{
    bool emitted = false;
    platform::shell::listen_event(app().app(), "tauri_ipc_event", [&](const nlohmann::json&) { emitted = true; });
    int update_checks = 0;

    const std::string out_bytes = std::string("hello\n") + "Bravik::LoggedIn\n" + "bravik::x::LoggedIn\n" + "Bravi\n"
        + std::string("a\xff"
                      "b\0c\r",
            6)
        + "last without terminator";
    const std::vector<std::string> out_echoes {
        "Stdout: hello\n\n",
        "Stdout: Bravik::LoggedIn\n\n",
        "Stdout: bravik::x::LoggedIn\n\n",
        "Stdout: Bravi\n\n",
        std::string("Stdout: a\xEF\xBF\xBD"
                    "b\0c\r\n",
            17),
        "Stdout: last without terminator\n",
    };
    const std::vector<std::string> err_echoes { "Stderr: Bravik::x::LoggedIn\n\n", "Stderr: Bravik::x::Offline\n\n" };

    testing::internal::CaptureStdout();
    listen({ { "CHILD_STDOUT_HEX", hex(out_bytes) },
               { "CHILD_STDERR_HEX", hex("Bravik::x::LoggedIn\nBravik::x::Offline\n") } },
        [&](const platform::shell::AppHandle&) { ++update_checks; });
    auto printed = testing::internal::GetCapturedStdout();

    // The two streams are read apart, so only the order within each is fixed.
    EXPECT_EQ(missing_in_order(printed, out_echoes), "") << printed;
    EXPECT_EQ(missing_in_order(printed, err_echoes), "") << printed;
    std::size_t expected_size = 0;
    for (auto const& echo : out_echoes)
        expected_size += echo.size();
    for (auto const& echo : err_echoes)
        expected_size += echo.size();
    EXPECT_EQ(printed.size(), expected_size) << printed;

    EXPECT_FALSE(emitted);
    EXPECT_EQ(update_checks, 0);
    EXPECT_EQ(platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app().app())->snapshot(),
        AuthFlags {});
    EXPECT_EQ(app().headless().tray(helpers::tray_helper::TRAY_ID)->menu_replacements, 0);
    EXPECT_EQ(status_text(), "Initializing...");
    for (auto const& record : records_of_this_module())
        EXPECT_FALSE(record.message.starts_with("Bravik")) << "a line that is no state line is not logged";
}

TEST_F(BackendListener, AMegabyteLineWithoutTerminatorAndRawBytesAreEchoedWhole)
{
    constexpr std::size_t size = 1 << 20;
    testing::internal::CaptureStdout();
    listen({ { "CHILD_STDOUT_HEX", hex(std::string("\0\xfe\xff\n", 4)) }, { "CHILD_STDOUT_X", std::to_string(size) } });
    auto printed = testing::internal::GetCapturedStdout();
    auto expected
        = std::string("Stdout: \0\xEF\xBF\xBD\xEF\xBF\xBD\n\n", 17) + "Stdout: " + std::string(size, 'x') + "\n";
    EXPECT_EQ(printed.size(), expected.size());
    EXPECT_TRUE(printed == expected) << "the echo differs";
}

TEST_F(BackendListener, TheEndOfTheBackendEndsTheApplicationWithZero)
{
    struct Case {
        std::map<std::string, std::string> variables;
        int logged_code;
    } cases[] = {
        { { { "CHILD_EXIT", "3" } }, 3 },
        { { { "CHILD_RAISE", "9" } }, -1 },
        { { { "CHILD_STDOUT_HEX", hex("Bravik::x::LoggedIn\n") } }, 0 },
    };
    for (auto const& c : cases) {
        platform::log::clear_captured_records();
        listen(c.variables);
        auto records = records_of_this_module();
        // A state line starts a tray refresh and an update check, whose records share this target and may land
        // after the end's.
        std::erase_if(records, [](auto const& record) {
            for (auto const* prefix :
                { "Checking for updates", "Update check", "Failed to build updater", "Updated tray menu",
                    "Failed to build tray menu", "Failed to update tray menu", "Tray 'main-tray' not found" })
                if (record.message.starts_with(prefix))
                    return true;
            return false;
        });
        ASSERT_GE(records.size(), 3u) << c.logged_code;
        EXPECT_EQ(records.front(),
            (platform::log::CapturedRecord { Level::Info, records.front().target, "Listening to Backend" }));
        auto const& terminated = records[records.size() - 2];
        EXPECT_EQ(terminated.level, Level::Info);
        EXPECT_EQ(terminated.message, fmt::format("BVH Backend terminated with code: {}", c.logged_code));
        EXPECT_EQ(records.back().level, Level::Warn);
        EXPECT_NE(records.back().message.find("exited"), std::string::npos) << records.back().message;
        EXPECT_EQ(app().wait_for_exit(), std::optional(std::expected<int, std::string>(0))) << c.logged_code;
        ASSERT_TRUE(launch({}).started());
    }
}

TEST_F(BackendListener, WhileTheListenerIsBusyTheBackendIsHeldBackInsteadOfBuffered)
{
    auto done = std::filesystem::path(home().path()) / "flood-done";
    std::promise<void> release;
    auto released = release.get_future().share();
    platform::shell::listen_event(
        app().app(), "tauri_ipc_event", [released](const nlohmann::json&) { released.wait(); });

    testing::internal::CaptureStdout();
    // 2 MiB after one state line: far more than a pipe and the queue of one hold.
    auto spawned = spawn_backend({ { "CHILD_STDOUT_HEX", hex("Bravik::x::LoggedIn\n") },
        { "CHILD_FLOOD_LINES", "2048" }, { "CHILD_FLOOD_DONE", done.string() } });
    std::thread listener([&] { backend_output_listener_task(app().app(), std::move(spawned.events)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool finished_while_busy = std::filesystem::exists(done);
    release.set_value();
    listener.join();
    auto printed = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(finished_while_busy);
    EXPECT_TRUE(std::filesystem::exists(done));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2 * 2048);
    EXPECT_EQ(app().wait_for_exit(), std::optional(std::expected<int, std::string>(0)));
}

TEST_F(BackendListener, AFloodOfStateLinesFoldsItsUpdateChecksAndTrayRefreshes)
{
    // The first check and the first refresh (through the main thread, held here) hold on until the listener is through:
    // every line after them owes the same one more of each.
    std::promise<void> flood_over;
    auto over = flood_over.get_future().share();
    std::atomic<int> checks { 0 };
    std::atomic<int> running { 0 };
    std::atomic<int> most_running { 0 };
    UpdateCheckHook hook = [&, over](const platform::shell::AppHandle&) {
        most_running = std::max(most_running.load(), ++running);
        ++checks;
        over.wait();
        --running;
    };

    std::string bytes;
    for (int i = 0; i < 5'000; ++i)
        bytes += "Bravik::x::LoggedIn\nBravik::x::LoggedOut\n";
    bytes += "Bravik::x::Offline\n";
    std::atomic<int> events { 0 };
    platform::shell::listen_event(app().app(), "tauri_ipc_event", [&](const nlohmann::json&) { ++events; });

    auto flood = std::filesystem::path(home().path()) / "flood.txt";
    std::ofstream(flood, std::ios::binary) << bytes;
    auto disconnected = helpers::tray_helper::load_tray_icon(true);
    (void)platform::shell::run_on_main(app().app(), [over] { over.wait(); });
    listen({ { "CHILD_STDOUT_FILE", flood.string() } }, hook, [&] {
        EXPECT_TRUE(test_support::eventually([&] { return events == 10'001; }, std::chrono::seconds(30))) << events;
        EXPECT_TRUE(test_support::eventually([&] { return checks == 1; }));
        flood_over.set_value();
        EXPECT_TRUE(test_support::eventually([&] { return checks == 2 && running == 0; })) << checks << " checks";
        EXPECT_TRUE(test_support::eventually([&] {
            return status_text() == "Offline"
                && app().headless().tray(helpers::tray_helper::TRAY_ID)->icon == disconnected;
        })) << status_text();
        EXPECT_TRUE(test_support::eventually([&] {
            return app().headless().tray(helpers::tray_helper::TRAY_ID)->menu_replacements == 2;
        })) << app().headless().tray(helpers::tray_helper::TRAY_ID)->menu_replacements
            << " menus replaced";
    });
    EXPECT_EQ(most_running, 1);
    std::size_t recorded = 0;
    for (auto const& record : records_of_this_module())
        recorded += record.level == Level::Info && record.message.starts_with("Bravik::x::");
    EXPECT_EQ(recorded, 10'001u);
    EXPECT_EQ(app().wait_for_exit(), std::optional(std::expected<int, std::string>(0)));
}

namespace {

class QuitAndBackendEnd : public test_support::BackendFixture { };

}

// A backend told to shut down ends its output as it drops the quit task's request; the two exits race. Here the output
// ends first and the request is dropped a while later: the quit's record must still come before the application ends.
TEST_F(QuitAndBackendEnd, TheEndOfTheBackendsOutputWaitsForTheRecordOfAQuitInProgress)
{
    using namespace std::chrono_literals;
    auto held = std::make_unique<test_support::RawLoopbackServer>(test_support::RawLoopbackServer::Mode::Silent);
    auto builder = platform::shell::create_app_builder();
    builder.register_managed_state(std::make_shared<helpers::backend_endpoint::BackendEndpoint>(
        "http://127.0.0.1:" + std::to_string(held->port())));
    builder.register_managed_state(std::make_shared<models::quit_state::QuitState>());
    auto app = start(std::move(builder));
    running().on_main([&] { helpers::tray_helper::on_tray_menu_event(app, "quit"); });
    ASSERT_TRUE(test_support::eventually([&] { return held->requests().size() == 1; }));

    auto spawned = spawn_backend({});
    std::jthread listener([&, events = std::move(spawned.events)]() mutable {
        backend_output_listener_task(platform::shell::clone_app_handle(app), std::move(events));
    });
    ASSERT_TRUE(test_support::eventually([&] {
        for (auto const& record : records_of_this_module())
            if (record.message.starts_with("BVH Backend terminated with code: "))
                return true;
        return false;
    }));
    EXPECT_FALSE(running().wait_for_exit(300ms).has_value())
        << "the end of the output ended the application before the quit's record";

    held.reset();
    auto result = running().wait_for_exit();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, 0);
    listener.join();
    std::vector<std::string> order;
    for (auto const& record : platform::log::captured_records())
        if (record.message.starts_with("Backend shutdown successful!: ")
            || record.message == "BVH backend process exited, the application terminates")
            order.push_back(record.message.substr(0, 12));
    EXPECT_EQ(order, (std::vector<std::string> { "Backend shut", "BVH backend " }));
}
