/*
 * Checks the logging plugin's line format and level filter without starting an app. A collecting
 * LineSink receives what format_file_line and format_console_line produce for one Record.
 * make_dispatcher(mode) is probed through enabled() for level and target pairs. File lines carry
 * date and time, console lines only hours and minutes, and Debug or Trace under exactly
 * cmd_program takes a framed console form.
 */
#include "src/plugins/tauri_plugin_bravik_logging.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace bravik_print_helper::plugins::tauri_plugin_bravik_logging;
using platform::log::Level;
using platform::log::Record;

namespace {

// Keeps every finished line. The helpers below return the first one, and at(0) throws if the
// formatter wrote none.
class Lines final : public platform::log::LineSink {
public:
    void finish_log_line(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

std::string file_line(Level level, std::string_view target, std::string_view message)
{
    Lines out;
    // The message is passed both as the text to format and inside the Record, so the output
    // reflects a single message.
    format_file_line(out, message, Record { level, target, message });
    return out.lines.at(0);
}

std::string console_line(Level level, std::string_view target, std::string_view message)
{
    Lines out;
    format_console_line(out, message, Record { level, target, message });
    return out.lines.at(0);
}

}

// For all five levels the level name appears in brackets right after the target. The file pattern
// requires the date and seconds, while the console pattern has hours and minutes only.
TEST(LogFormat, FileAndConsoleLinesForEveryLevel)
{
    const char* target = "bravik_print_helper::plugins::tauri_plugin_bravik_logging";
    for (auto [level, name] : { std::pair { Level::Error, "ERROR" }, { Level::Warn, "WARN" }, { Level::Info, "INFO" },
             { Level::Debug, "DEBUG" }, { Level::Trace, "TRACE" } }) {
        std::regex file(fmt::format(
            R"(^\[\d{{4}}-\d{{2}}-\d{{2}}\]\[\d{{2}}:\d{{2}}:\d{{2}}\]\[{}\]\[{}\] \[INFO\] output enabled\.$)", target,
            name));
        std::regex console(fmt::format(R"(^\[\d{{2}}:\d{{2}}\]\[{}\]\[{}\] \[INFO\] output enabled\.$)", target, name));
        EXPECT_TRUE(std::regex_match(file_line(level, target, "[INFO] output enabled."), file))
            << file_line(level, target, "[INFO] output enabled.");
        EXPECT_TRUE(std::regex_match(console_line(level, target, "[INFO] output enabled."), console))
            << console_line(level, target, "[INFO] output enabled.");
    }
}

// The frame is three lines: "---", then "DEBUG: " with a time and the message, then "---". A
// different level, a longer name, or a child target such as cmd_program::x gives the normal
// console line instead.
TEST(LogFormat, CmdProgramFrameOnlyForDebugAndTraceOfExactlyThatTarget)
{
    std::regex framed(R"(^---\nDEBUG: \d{2}:\d{2}:\d{2}: hello\n---$)");
    EXPECT_TRUE(std::regex_match(console_line(Level::Debug, "cmd_program", "hello"), framed));
    EXPECT_TRUE(std::regex_match(console_line(Level::Trace, "cmd_program", "hello"), framed));
    std::regex normal(R"(^\[\d{2}:\d{2}\]\[[^\]]+\]\[[A-Z]+\] hello$)");
    EXPECT_TRUE(std::regex_match(console_line(Level::Info, "cmd_program", "hello"), normal));
    EXPECT_TRUE(std::regex_match(console_line(Level::Debug, "cmd_programx", "hello"), normal));
    EXPECT_TRUE(std::regex_match(console_line(Level::Debug, "cmd_program::x", "hello"), normal));
    // The file line never uses the frame.
    EXPECT_EQ(file_line(Level::Debug, "cmd_program", "hello").find("---"), std::string::npos);
}

// Mode 0 passes Info and above but holds the noisy target to Warn. Mode 1 passes Debug and holds
// the noisy target to Info. Mode 2 passes Debug for every target. Modes 3 and 7 pass Trace. A
// target matches only by its exact name or a "::" child, so "overly-verbose-targets" passes at
// Info in mode 0.
TEST(LogFilter, TheFourModes)
{
    struct Case {
        int mode;
        Level level;
        const char* target;
        bool passes;
    } cases[] = {
        { 0, Level::Info, "bravik_print_helper", true },
        { 0, Level::Debug, "bravik_print_helper", false },
        { 0, Level::Info, "overly-verbose-target", false },
        { 0, Level::Info, "overly-verbose-target::inner", false },
        { 0, Level::Warn, "overly-verbose-target", true },
        { 0, Level::Info, "overly-verbose-targets", true },
        { 0, Level::Debug, "cmd_program", false },
        { 1, Level::Debug, "bravik_print_helper", true },
        { 1, Level::Trace, "bravik_print_helper", false },
        { 1, Level::Info, "overly-verbose-target", true },
        { 1, Level::Debug, "overly-verbose-target", false },
        { 2, Level::Debug, "overly-verbose-target", true },
        { 2, Level::Debug, "cmd_program", true },
        { 2, Level::Trace, "x", false },
        { 3, Level::Trace, "overly-verbose-target", true },
        { 7, Level::Trace, "x", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(make_dispatcher(c.mode).enabled(c.level, c.target), c.passes)
            << c.mode << " " << c.target << " " << platform::log::level_name(c.level);
    // In mode 0 the most detailed level the dispatcher admits is Info.
    EXPECT_EQ(make_dispatcher(0).max_level(), Level::Info);
}
