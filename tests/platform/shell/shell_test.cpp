/*
 * Checks the shell's application lifecycle on the headless backend through RunningApp. Plugin
 * setups run in registration order before the setup hook, and any failure ends the run with an
 * error. Exit requests reach plugin run-event handlers, which may refuse those without a code. The
 * tests also cover main-thread dispatch, windows, menus and trays, icon decoding, XDG directories,
 * managed state and termination signals. wait_for_exit gives nothing if the run has not ended
 * within its wait, and otherwise the run's result: an exit code or an error message.
 */
#include "platform/shell/shell.hpp"
#include "tests/support/app_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace platform::shell;
using test_support::eventually;
using test_support::RunningApp;

namespace {

// The plugin's setup appends its name to order and returns outcome, which is success by default.
// order is captured by reference, so it must outlive the app run.
Plugin recording_plugin(
    std::string name, std::vector<std::string>& order, std::expected<void, std::string> outcome = {})
{
    return define_plugin(name, [name, &order, outcome](const AppHandle&) {
        order.push_back(name);
        return outcome;
    });
}

}

TEST(Shell, PluginSetupsRunInOrderThenTheSetupHook)
{
    std::vector<std::string> order;
    auto builder = create_app_builder();
    builder.register_plugin(recording_plugin("a", order)).register_plugin(recording_plugin("b", order));
    builder.set_setup_hook([&](const AppHandle& app) -> std::expected<void, std::string> {
        EXPECT_TRUE(is_main_thread(app));
        order.push_back("setup");
        return {};
    });
    RunningApp running(std::move(builder));
    ASSERT_TRUE(running.started());
    // Plugins run in registration order, then the hook runs, on the main thread.
    EXPECT_EQ(order, (std::vector<std::string> { "a", "b", "setup" }));
}

TEST(Shell, AFailingPluginSetupStopsLaterSetupsAndNamesThePlugin)
{
    std::vector<std::string> order;
    bool hook_ran = false;
    auto builder = create_app_builder();
    builder.register_plugin(recording_plugin("a", order))
        .register_plugin(recording_plugin("broken", order, std::unexpected(std::string("disk on fire"))))
        .register_plugin(recording_plugin("c", order));
    builder.set_setup_hook([&](const AppHandle&) -> std::expected<void, std::string> {
        hook_ran = true;
        return {};
    });
    RunningApp running(std::move(builder));
    // The outer layer says the run ended, and the inner expected holds the failure.
    auto result = running.wait_for_exit();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_NE(result->error().find("broken"), std::string::npos);
    EXPECT_NE(result->error().find("disk on fire"), std::string::npos);
    // Setup stops at the failing plugin: "c" never runs and neither does the hook. The error names
    // both the plugin and its message.
    EXPECT_EQ(order, (std::vector<std::string> { "a", "broken" }));
    EXPECT_FALSE(hook_ran);
}

TEST(Shell, AFailingSetupHookEndsTheRunWithItsMessage)
{
    auto builder = create_app_builder();
    builder.set_setup_hook(
        [](const AppHandle&) -> std::expected<void, std::string> { return std::unexpected(std::string("no tray")); });
    RunningApp running(std::move(builder));
    auto result = running.wait_for_exit();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    // A hook failure is reported with the prefix "Failed to setup app: ".
    EXPECT_EQ(result->error(), "Failed to setup app: no tray");
}

TEST(Shell, ExitRequestsWithoutACodeCanBeRefusedAndCodedOnesEndTheLoop)
{
    std::vector<std::optional<int>> seen;
    auto builder = create_app_builder();
    // The plugin has an empty setup and a run-event handler. The handler records every
    // ExitRequested code and calls prevent_exit only when the code is absent.
    builder.register_plugin(define_plugin("keeper", {}, [&](const AppHandle&, RunEvent& event) {
        if (auto* exit = std::get_if<ExitRequested>(&event)) {
            seen.push_back(exit->code);
            if (!exit->code)
                prevent_exit(event);
        }
    }));
    RunningApp running(std::move(builder));
    ASSERT_TRUE(running.started());

    // The last window closing raises a request without a code.
    ASSERT_TRUE(build_webview_window(running.app(), WindowSpec { "main", "", "t" }).has_value());
    // Closing the only window raises an exit request with no code. The handler refuses it, so a 50
    // ms wait must see the run still going.
    running.headless().close_window("main");
    ASSERT_TRUE(running.headless().drain());
    EXPECT_FALSE(running.wait_for_exit(std::chrono::milliseconds(50)).has_value())
        << "a refused request must keep the loop running";

    // A request carrying a code is not refused, so the run ends with 7. seen ends up holding
    // {nullopt, 7}.
    exit_application(running.app(), 7);
    auto result = running.wait_for_exit();
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ(**result, 7);
    EXPECT_EQ(seen, (std::vector<std::optional<int>> { std::nullopt, 7 }));
}

TEST(Shell, RunOnMainSyncIsInlineOnMainAndFailsOnceTheLoopEnded)
{
    RunningApp running(create_app_builder());
    ASSERT_TRUE(running.started());
    std::thread::id ran_on;
    // From the test thread, the function runs on another thread (the main one) and the call
    // returns success once it has run.
    ASSERT_TRUE(run_on_main_sync(running.app(), [&] { ran_on = std::this_thread::get_id(); }).has_value());
    EXPECT_NE(ran_on, std::this_thread::get_id());
    bool nested_inline = false;
    // A sync call made on the main thread runs the function inline, on the same thread.
    running.on_main([&] {
        auto outer = std::this_thread::get_id();
        (void)run_on_main_sync(running.app(), [&] { nested_inline = std::this_thread::get_id() == outer; });
    });
    EXPECT_TRUE(nested_inline);

    // The handle is copied so it can still be used after the loop ends. From then on, both the
    // sync and the async forms report failure.
    auto app = running.app();
    exit_application(app, 0);
    ASSERT_TRUE(running.wait_for_exit().has_value());
    EXPECT_FALSE(run_on_main_sync(app, [] {}).has_value());
    EXPECT_FALSE(run_on_main(app, [] {}));
}

TEST(Shell, WindowLabelsAreUniqueAndDestructionReachesTheListeners)
{
    std::vector<std::string> destroyed;
    auto builder = create_app_builder();
    builder.add_window_event_listener([&](const AppHandle&, const std::string& label, const WindowEvent& event) {
        if (event.kind == WindowEventKind::Destroyed)
            destroyed.push_back(label);
    });
    RunningApp running(std::move(builder));
    auto const& app = running.app();
    ASSERT_TRUE(build_webview_window(app, WindowSpec { "main", "", "Main" }).has_value());
    // A second window with an existing label is refused with an error naming it. The first window
    // keeps its title, as checked at the end.
    auto second = build_webview_window(app, WindowSpec { "main", "/x", "Again" });
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("main"), std::string::npos);
    ASSERT_TRUE(build_webview_window(app, WindowSpec { "update", "/update", "Update" }).has_value());
    EXPECT_EQ(list_webview_windows(app).size(), 2u);

    // Destruction is asynchronous: poll until the window is gone, then drain so the Destroyed
    // event reaches the listener, which sees it only for "update".
    ASSERT_TRUE(destroy_window(*find_webview_window(app, "update")).has_value());
    ASSERT_TRUE(eventually([&] { return !find_webview_window(app, "update").has_value(); }));
    ASSERT_TRUE(running.headless().drain());
    EXPECT_EQ(destroyed, (std::vector<std::string> { "update" }));
    EXPECT_EQ(running.headless().window("main")->spec.title, "Main");
}

TEST(Shell, MenuItemFailureAndTrayOperations)
{
    RunningApp running(create_app_builder());
    auto const& app = running.app();
    // Failure injection makes the menu item created at index 1 fail. Here that is the separator,
    // coming after "a" at index 0. The empty Failures value clears the injection.
    running.headless().set_failures(platform::shell::headless::Failures {
        .menu_item_at = 1, .create_tray = {}, .set_tray_menu = {}, .set_tray_icon = {}, .create_window = {} });
    EXPECT_TRUE(create_menu_item(app, "a", "A", true).has_value());
    EXPECT_FALSE(create_menu_separator(app).has_value());
    running.headless().set_failures({});

    std::vector<std::string> clicks;
    TraySpec spec { "main-tray", Image { 1, 1, { 1, 2, 3, 4 } }, IconIsTemplate::Yes,
        Menu { { MenuItem { MenuItem::Kind::Plain, "quit", "Quit" } } } };
    ASSERT_TRUE(
        create_tray(app, spec, [&](const AppHandle&, const std::string& id) { clicks.push_back(id); }).has_value());
    // Tray ids are unique; an unknown id finds nothing.
    EXPECT_FALSE(create_tray(app, spec, {}).has_value()) << "a second tray with the same id";
    auto tray = find_tray(app, "main-tray");
    ASSERT_TRUE(tray.has_value());
    EXPECT_FALSE(find_tray(app, "other").has_value());

    // Replacing the icon resets the template flag to No.
    ASSERT_TRUE(set_icon_of_tray(*tray, Image { 2, 1, std::vector<std::uint8_t>(8, 9) }).has_value());
    auto record = running.headless().tray("main-tray");
    EXPECT_EQ(record->icon_is_template, IconIsTemplate::No) << "a replaced icon is a plain image";
    EXPECT_EQ(record->icon.width, 2u);

    // A simulated click reaches the tray handler with the item id once the queue is drained.
    running.headless().click_menu_item("main-tray", "quit");
    ASSERT_TRUE(running.headless().drain());
    EXPECT_EQ(clicks, (std::vector<std::string> { "quit" }));
}

TEST(Shell, DecodeIconBytesRejectsGarbage)
{
    std::vector<std::uint8_t> garbage { 1, 2, 3, 4, 5 };
    auto decoded = decode_icon_bytes(garbage);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_FALSE(decoded.error().empty());
}

// Config defaults to <home>/.config/<id> and logs to <home>/.local/state/<id>/logs. An absolute
// XDG_CONFIG_HOME is used as the base, while a relative XDG_STATE_HOME is ignored and the home
// default stays.
TEST(Shell, DirectoriesFollowXdgAndIgnoreRelativeValues)
{
    test_support::TempHome home;
    EXPECT_EQ(app_config_dir_for("id.x").value(), std::filesystem::path(home.path()) / ".config/id.x");
    EXPECT_EQ(app_log_dir_for("id.x").value(), std::filesystem::path(home.path()) / ".local/state/id.x/logs");
    setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(app_config_dir_for("id.x").value(), std::filesystem::path("/somewhere/cfg/id.x"));
    EXPECT_EQ(app_log_dir_for("id.x").value(), std::filesystem::path(home.path()) / ".local/state/id.x/logs");
}

TEST(Shell, ManagedStateIsFoundByType)
{
    struct Counter {
        int value = 41;
    };
    auto builder = create_app_builder();
    builder.register_managed_state(std::make_shared<Counter>());
    RunningApp running(std::move(builder));
    // State is looked up by its type. A type never registered, here std::string, gives an empty
    // pointer.
    auto counter = get_managed_state<Counter>(running.app());
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->value, 41);
    EXPECT_FALSE(get_managed_state<std::string>(running.app()));
}

// Each signal must map to its TerminationSignal value and reach the handler exactly once, on the
// main thread. The run then ends with code 0, and afterwards the signal is back to SIG_DFL. The
// mutex guards seen, which is written on the main thread and read on the test thread.
TEST(Shell, TheFirstTerminationSignalReachesTheHandlerOnTheMainThread)
{
    struct Case {
        int number;
        TerminationSignal expected;
    } cases[] = { { SIGTERM, TerminationSignal::Terminate }, { SIGINT, TerminationSignal::Interrupt },
        { SIGHUP, TerminationSignal::HangUp } };
    for (auto const& c : cases) {
        std::mutex mutex;
        std::vector<std::pair<TerminationSignal, bool>> seen;
        auto builder = create_app_builder();
        builder.on_termination_signal([&](const AppHandle& app, TerminationSignal signal) {
            {
                std::lock_guard lock(mutex);
                seen.emplace_back(signal, is_main_thread(app));
            }
            exit_application(app, 0);
        });
        RunningApp running(std::move(builder));
        ASSERT_TRUE(running.started());
        // The signal goes to this whole process, so the shell's own handling is what keeps the
        // test alive.
        ASSERT_EQ(::kill(::getpid(), c.number), 0);
        auto result = running.wait_for_exit();
        ASSERT_TRUE(result && result->has_value()) << c.number;
        EXPECT_EQ(**result, 0);
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::pair<TerminationSignal, bool>> { { c.expected, true } }))
            << termination_signal_name(c.expected);

        // Once the run is over the signal has its default action again.
        struct sigaction now { };
        ASSERT_EQ(::sigaction(c.number, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << termination_signal_name(c.expected);
    }
}

// HUP and INT ignored before the run stay ignored during it. TERM is handled even when it was
// ignored, and its earlier disposition is restored when the run ends. Only one handler call is
// expected because the first two signals are dropped by the kernel.
TEST(Shell, AHangUpOrInterruptIgnoredAtStartStaysIgnoredWhileATerminateIsAlwaysTaken)
{
    for (int number : { SIGHUP, SIGINT, SIGTERM })
        ASSERT_NE(::signal(number, SIG_IGN), SIG_ERR);
    std::atomic<int> handled = 0;
    auto builder = create_app_builder();
    builder.on_termination_signal([&](const AppHandle& app, TerminationSignal signal) {
        EXPECT_EQ(signal, TerminationSignal::Terminate);
        ++handled;
        exit_application(app, 0);
    });
    {
        RunningApp running(std::move(builder));
        ASSERT_TRUE(running.started());
        auto action_of = [](int number) {
            struct sigaction now { };
            ::sigaction(number, nullptr, &now);
            return now.sa_handler;
        };
        EXPECT_EQ(action_of(SIGHUP), SIG_IGN);
        EXPECT_EQ(action_of(SIGINT), SIG_IGN);
        EXPECT_NE(action_of(SIGTERM), SIG_IGN);
        // Ignored by the kernel: nothing reaches the handler, and the process goes on to the terminate.
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        auto result = running.wait_for_exit();
        ASSERT_TRUE(result && result->has_value());
        EXPECT_EQ(**result, 0);
        EXPECT_EQ(handled.load(), 1);
        EXPECT_EQ(action_of(SIGTERM), SIG_IGN) << "the action found at start is put back";
    }
    // Defaults are restored so later tests in this process see normal signal handling.
    for (int number : { SIGHUP, SIGINT, SIGTERM })
        ::signal(number, SIG_DFL);
}

TEST(ShellDeathTest, ASecondTerminationSignalEndsTheProcessAtOnceEvenWithTheMainThreadBusy)
{
    // The threadsafe style runs the death-test body in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The handler keeps the main thread busy for 30 s. A second signal must then kill the process
    // by that signal at once. Reaching _Exit(3) means it did not, and the KilledBySignal(SIGINT)
    // check fails.
    EXPECT_EXIT(
        {
            std::atomic<bool> handling = false;
            auto builder = create_app_builder();
            builder.on_termination_signal([&](const AppHandle&, TerminationSignal) {
                handling = true;
                std::this_thread::sleep_for(std::chrono::seconds(30));
            });
            RunningApp running(std::move(builder));
            ::kill(::getpid(), SIGTERM);
            eventually([&] { return handling.load(); });
            ::kill(::getpid(), SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        testing::KilledBySignal(SIGINT), "");
}
