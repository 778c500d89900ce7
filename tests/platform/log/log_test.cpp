/*
 * Tests the dispatcher's per-target level filter, its fan-out to chained outputs, and the global
 * facade, which installs once and skips formatting for records above the maximum level. It also
 * tests that the file sink writes whole lines under many threads. Outputs are built from a
 * MemorySink that appends into a caller-owned vector and a formatter lambda that writes level,
 * target and message, so results compare as plain strings.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace platform::log;

namespace {

class MemorySink final : public LineSink {
public:
    // Only a reference is kept, so the vector must outlive the sink and the dispatcher that owns
    // it.
    explicit MemorySink(std::vector<std::string>& lines) : m_lines(lines) { }
    void finish_log_line(std::string_view line) override { m_lines.emplace_back(line); }

private:
    std::vector<std::string>& m_lines;
};

// The prefix is captured by value and tells outputs apart: with "1:", an Info record of target "t"
// saying "hello" becomes "1:INFO t hello".
Output memory_output(std::vector<std::string>& lines, std::string prefix)
{
    return Output { std::make_unique<MemorySink>(lines),
        [prefix](LineSink& out, std::string_view message, const Record& r) {
            out.finish_log_line(
                prefix + std::string(level_name(r.level)) + " " + std::string(r.target) + " " + std::string(message));
        } };
}

// Counts formatter calls, letting a test see whether a record's arguments were formatted at all.
int g_formatted = 0;
struct CountsFormatting { };

}

template<>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
    // Renders every CountsFormatting as "counted" and counts the call.
    auto format(CountsFormatting, fmt::format_context& ctx) const
    {
        ++g_formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

TEST(LogDispatcher, TargetLevelAppliesToExactTargetAndDoubleColonChildrenOnly)
{
    Dispatcher d(Level::Info);
    // Traced: "overly-verbose-targetx" and "overly-verbose-target:" are not "::" children, so they
    // fall back to the global Info and pass. "overly-verbose-target::" counts as a child and is
    // held to Warn.
    d.level_for("overly-verbose-target", Level::Warn);
    struct Case {
        const char* target;
        Level level;
        bool expected;
    } cases[] = {
        { "overly-verbose-target", Level::Info, false },
        { "overly-verbose-target", Level::Warn, true },
        { "overly-verbose-target::sub", Level::Info, false },
        { "overly-verbose-target::sub", Level::Error, true },
        { "overly-verbose-targetx", Level::Info, true }, // only a prefix, not a child
        { "overly-verbose-target:", Level::Info, true },
        { "overly-verbose-target::", Level::Info, false },
        { "other", Level::Info, true },
        { "other", Level::Debug, false },
        { "other", Level::Off, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(d.enabled(c.level, c.target), c.expected) << c.target << " " << level_name(c.level);
}

TEST(LogDispatcher, MaxLevelIsTheHighestOfGlobalAndTargets)
{
    // "Highest" means most verbose: Info beats Warn, and Trace beats Debug, whichever of global
    // and target sets it.
    EXPECT_EQ(Dispatcher(Level::Info).level_for("x", Level::Warn).max_level(), Level::Info);
    EXPECT_EQ(Dispatcher(Level::Debug).level_for("x", Level::Trace).max_level(), Level::Trace);
}

TEST(LogDispatcher, EveryOutputGetsEachPassingRecordInOrder)
{
    std::vector<std::string> lines;
    Dispatcher d(Level::Info);
    // chain returns the dispatcher so calls link; both outputs append to one vector, so the
    // expected order shows output 1 before output 2 for each record.
    d.chain(memory_output(lines, "1:")).chain(memory_output(lines, "2:"));
    d.dispatch(Record { Level::Info, "t", "hello" });
    // Debug is below the global Info, so no output sees it.
    d.dispatch(Record { Level::Debug, "t", "dropped" });
    EXPECT_EQ(lines, (std::vector<std::string> { "1:INFO t hello", "2:INFO t hello" }));
}

TEST(LogFacade, DropsEverythingBeforeInstallThenFiltersByMaxLevel)
{
    // Before installation the maximum is Off.
    EXPECT_FALSE(level_passes(Level::Error));

    std::vector<std::string> lines;
    Dispatcher d(Level::Info);
    d.chain(memory_output(lines, ""));
    ASSERT_TRUE(install_log_dispatcher(std::move(d)).has_value());
    // A second install is refused; the Info dispatcher stays, which is why the Debug record below
    // is still dropped.
    EXPECT_FALSE(install_log_dispatcher(Dispatcher(Level::Trace)).has_value());

    log_record(Level::Info, "a::b", "value {}", 42);
    g_formatted = 0;
    // Dropped before its arguments are formatted, so the formatter never runs.
    log_record(Level::Debug, "a::b", "value {}", CountsFormatting {});
    EXPECT_EQ(g_formatted, 0) << "a record above the maximum level must not be formatted";
    log_record(Level::Warn, "a::b", "value {}", CountsFormatting {});
    EXPECT_EQ(g_formatted, 1);
    EXPECT_EQ(lines, (std::vector<std::string> { "INFO a::b value 42", "WARN a::b value counted" }));
}

TEST(LogFileSink, AppendsWholeLinesFromManyThreads)
{
    char path[] = "/tmp/bph-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        // The inner scope ends the sink's life before the file is read back.
        auto sink = make_file_sink(fd);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    sink->finish_log_line(std::string(100, static_cast<char>('a' + t)));
            });
        for (auto& t : threads)
            t.join();
    }
    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 100u);
        ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "interleaved line: " << line;
        ++count;
    }
    // 8 threads times 200 lines.
    EXPECT_EQ(count, 1600);
    unlink(path);
}
