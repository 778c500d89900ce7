// The logging plugin's setup installs the one process-wide dispatcher, so every case runs in a child process of its
// own and the parent reads what it left: the log file and its standard output.
#include "src/plugins/tauri_plugin_bravik_logging.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

using namespace bravik_print_helper::plugins::tauri_plugin_bravik_logging;

namespace {

// Runs `body` in a child of its own, whose standard output comes back; the child exits with body's result.
test_support::ProcessResult in_child(const std::function<int()>& body)
{
    // run_forked runs body in a forked child and collects its exit status and standard output.
    // When the fork or the collection fails, the test fails here and a default-constructed result
    // is returned.
    auto result = test_support::run_forked(body);
    EXPECT_TRUE(result) << result.error();
    return result.value_or(test_support::ProcessResult {});
}

using test_support::read_file;

// Starts an app with only the logging plugin, then probes the installed filter. Warn under the
// noisy target passes, while Info under its child target and Debug under the app's own target are
// dropped. Exit status 3 marks a failed start, which the parent tells apart from 0.
int run_setup_and_log()
{
    auto builder = platform::shell::create_app_builder();
    builder.register_plugin(logging_plugin_init());
    test_support::RunningApp app(std::move(builder));
    if (!app.started())
        return 3;
    // Each record is logged after the setup has run, so it goes through the dispatcher the plugin
    // installed.
    platform::log::log_record(platform::log::Level::Warn, "overly-verbose-target", "kept");
    platform::log::log_record(platform::log::Level::Info, "overly-verbose-target::x", "dropped");
    platform::log::log_record(platform::log::Level::Debug, "bravik_print_helper", "dropped");
    return 0;
}

// Records made before the log existed, handed to the setup.
int run_setup_with_early_records()
{
    using platform::log::Level;
    // Passes three records to the plugin as already made. The setup writes them after its own
    // first line, and the Debug one falls below the level.
    auto builder = platform::shell::create_app_builder();
    builder.register_plugin(logging_plugin_init({
        { Level::Info, "bravik_print_helper", "Rolled back an interrupted update" },
        { Level::Debug, "bravik_print_helper", "below the level: dropped" },
        { Level::Error, "bravik_print_helper", "Failed to recover an interrupted update" },
    }));
    test_support::RunningApp app(std::move(builder));
    return app.started() ? 0 : 3;
}

// Expects start-up to fail and prints the error it ended with.
int print_failed_start_up()
{
    // The start-up is expected to end with an error rather than an exit status. That error text is
    // printed so the parent can search it.
    auto builder = platform::shell::create_app_builder();
    builder.register_plugin(logging_plugin_init());
    test_support::RunningApp app(std::move(builder));
    auto result = app.wait_for_exit();
    // Returns 3 when there is no exit result at all, or when the app ended with a status instead
    // of an error.
    if (!result || result->has_value())
        return 3;
    std::printf("%s\n", result->error().c_str());
    return 0;
}

}

// Setup truncates a log file left from an earlier run, creates the missing config directory, and
// writes its own "output enabled" line first. Standard output must begin with the log path line,
// and neither the file nor standard output may contain a dropped record.
TEST(LoggingSetup, EmptiesTheFileAndPrintsThePathFirst)
{
    test_support::TempHome home;
    // The log directory is derived from the temporary home and the identifier test.bravik.helper,
    // under .local/state.
    auto log_dir = home.path() + "/.local/state/test.bravik.helper/logs";
    std::filesystem::create_directories(log_dir);
    std::ofstream(log_dir + "/bravik_tauri.log") << "a line of the previous run\n";
    // The configuration directory does not exist yet; the setup creates it.
    auto outcome = in_child(run_setup_and_log);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.standard_output;
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "/.config/test.bravik.helper"));

    auto file = read_file(log_dir + "/bravik_tauri.log");
    // Each file line holds a bracketed date, a bracketed time, the target and the level, followed
    // by the message. The setup's message itself begins with "[INFO]", hence the doubled tag. The
    // regex allows only these two lines.
    std::regex expected(
        R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[bravik_print_helper::plugins::tauri_plugin_bravik_logging\]\[INFO\] \[INFO\] output enabled\.
\[[^\]]+\]\[[^\]]+\]\[overly-verbose-target\]\[WARN\] kept
$)");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;

    ASSERT_TRUE(outcome.standard_output.starts_with("log path: " + log_dir + "/bravik_tauri.log\n"))
        << outcome.standard_output;
    EXPECT_NE(outcome.standard_output.find(
                  "][bravik_print_helper::plugins::tauri_plugin_bravik_logging][INFO] [INFO] output enabled.\n"),
        std::string::npos);
    EXPECT_EQ(outcome.standard_output.find("dropped"), std::string::npos);
}

// Early records land after the setup's own line and in their given order. The Debug one is
// filtered out, and the Error one also reaches standard output.
TEST(LoggingSetup, RecordsMadeBeforeTheLogFollowTheSetupsOwn)
{
    test_support::TempHome home;
    auto outcome = in_child(run_setup_with_early_records);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.standard_output;
    auto file = read_file(home.path() + "/.local/state/test.bravik.helper/logs/bravik_tauri.log");
    std::regex expected(
        R"(^\[[^\]]+\]\[[^\]]+\]\[bravik_print_helper::plugins::tauri_plugin_bravik_logging\]\[INFO\] \[INFO\] output enabled\.
\[[^\]]+\]\[[^\]]+\]\[bravik_print_helper\]\[INFO\] Rolled back an interrupted update
\[[^\]]+\]\[[^\]]+\]\[bravik_print_helper\]\[ERROR\] Failed to recover an interrupted update
$)");
    EXPECT_TRUE(std::regex_match(file, expected)) << file;
    EXPECT_NE(outcome.standard_output.find("][bravik_print_helper][ERROR] Failed to recover an interrupted update\n"),
        std::string::npos)
        << outcome.standard_output;
}

// A plain file named logs stands where the log directory must go. Start-up then fails with an
// error that names the plugin and the failed directory creation.
TEST(LoggingSetup, AnUncreatableLogDirectoryFailsTheSetup)
{
    test_support::TempHome home;
    std::filesystem::create_directories(home.path() + "/.local/state/test.bravik.helper");
    std::ofstream(home.path() + "/.local/state/test.bravik.helper/logs") << "a file in the way";
    auto outcome = in_child(print_failed_start_up);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.standard_output;
    EXPECT_NE(outcome.standard_output.find("bravik_logging_plugin"), std::string::npos) << outcome.standard_output;
    EXPECT_NE(outcome.standard_output.find("failed to create directory"), std::string::npos) << outcome.standard_output;
}

// A directory where the log file belongs makes the open fail. The error then carries the fixed
// message and not a system error text.
TEST(LoggingSetup, AnUncreatableLogFileGivesTheFixedMessage)
{
    test_support::TempHome home;
    // A directory where the log file belongs: opening it for writing fails even as root.
    std::filesystem::create_directories(home.path() + "/.local/state/test.bravik.helper/logs/bravik_tauri.log");
    auto outcome = in_child(print_failed_start_up);
    ASSERT_EQ(outcome.exit_status, 0) << outcome.standard_output;
    EXPECT_NE(outcome.standard_output.find("Error encountered while creating log file!"), std::string::npos)
        << outcome.standard_output;
}
