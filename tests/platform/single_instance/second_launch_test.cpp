// Second launches between real processes: the probe program takes the guard exactly as the application does.
#include "tests/support/child_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test_support::ChildProcess;

// Upper bound for each read or wait on a child, well above the 2000 ms hand-over timeout the probe
// gets by default.
constexpr auto WAIT = 5s;
// Passed as the probe's first argument; it also names the socket file checked by socket_path().
constexpr auto IDENTIFIER = "org.example.probe";

// The exit code, -n after signal n, or nothing while it still runs after `timeout`.
std::optional<int> exit_of(ChildProcess& process, std::chrono::milliseconds timeout)
{
    // wait_for_exit returns nothing if the child still runs after the timeout. A signal is
    // returned negated so it cannot be mistaken for an exit code: a SIGKILL gives -9.
    auto status = process.wait_for_exit(timeout);
    if (!status)
        return std::nullopt;
    return status->signal != 0 ? -status->signal : status->code;
}

class SecondLaunch : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the name of the
        // directory it created.
        char pattern[] = "/tmp/si-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // remove_all also removes socket files that killed instances left in the directory.
    void TearDown() override { fs::remove_all(m_dir); }

    std::unique_ptr<ChildProcess> launch(
        std::vector<std::string> extra = {}, std::string cwd = {}, std::string timeout_ms = "2000")
    {
        // The probe reports its whole argv, so expected argument lists start with these three
        // values.
        std::vector<std::string> arguments { SINGLE_INSTANCE_PROBE, IDENTIFIER, timeout_ms };
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // XDG_RUNTIME_DIR points at the per-test directory, so each test gets its own socket.
        // Standard input is piped so tests can send "release", and .value() throws if the child
        // cannot start.
        return std::make_unique<ChildProcess>(
            ChildProcess::start({ .argv = arguments,
                                    .environment = { "XDG_RUNTIME_DIR=" + m_dir.string() },
                                    .cwd = cwd,
                                    .in = test_support::Stream::pipe(),
                                    .out = test_support::Stream::pipe(),
                                    .err = test_support::Stream::pipe() })
                .value());
    }

    // Starts an instance and waits until it says it is the running one.
    std::unique_ptr<ChildProcess> launch_primary()
    {
        auto process = launch();
        // On a wrong or missing line, the child's stderr is printed to explain why.
        auto line = process->read_line(WAIT);
        EXPECT_EQ(line, "primary") << process->read_stderr();
        return process;
    }

    fs::path socket_path() const { return m_dir / (std::string(IDENTIFIER) + ".sock"); }

    fs::path m_dir;
};

}

TEST_F(SecondLaunch, HandsArgumentsAndWorkingDirectoryOverAndExitsZero)
{
    auto first = launch_primary();
    // The space and the non-ASCII letters check that the working directory arrives byte for byte.
    auto cwd = m_dir / "wörk dir";
    fs::create_directory(cwd);

    // The trailing empty argument checks that empty arguments are not dropped on the way.
    auto second = launch({ "--flag", "two words", "ünïcødé", "" }, cwd);
    EXPECT_EQ(exit_of(*second, WAIT), 0);

    auto line = first->read_line(WAIT);
    ASSERT_TRUE(line) << "the running instance received nothing";
    auto received = nlohmann::json::parse(*line);
    std::vector<std::string> expected { SINGLE_INSTANCE_PROBE, IDENTIFIER, "2000", "--flag", "two words", "ünïcødé",
        "" };
    EXPECT_EQ(received["arguments"].get<std::vector<std::string>>(), expected);
    EXPECT_EQ(received["cwd"].get<std::string>(), cwd.string());

    // read_line(0ms) only polls. Any stdout line, such as "primary", would mean the second launch
    // took the guard.
    EXPECT_EQ(second->read_line(0ms), std::nullopt) << "the second launch must not become a running instance";
    // With a zero timeout, exit_of returns nothing only if the first process has not exited.
    EXPECT_EQ(exit_of(*first, 0ms), std::nullopt) << "the running instance must keep running";
}

TEST_F(SecondLaunch, EveryLaterLaunchReachesTheSameRunningInstance)
{
    auto first = launch_primary();
    // Each launch must exit before the next one starts, and the running instance must get exactly
    // one line per launch, in order.
    for (int i = 0; i < 3; ++i) {
        auto later = launch({ std::to_string(i) });
        EXPECT_EQ(exit_of(*later, WAIT), 0);
        auto line = first->read_line(WAIT);
        ASSERT_TRUE(line);
        EXPECT_EQ(nlohmann::json::parse(*line)["arguments"].back(), std::to_string(i));
    }
}

TEST_F(SecondLaunch, AfterTheRunningInstanceIsKilledTheNextStartTakesOver)
{
    auto first = launch_primary();
    first->send_signal(SIGKILL);
    ASSERT_EQ(exit_of(*first, WAIT), -SIGKILL);
    struct stat st { };
    // The stale socket file is confirmed to exist, so the next start must take over despite it
    // rather than simply finding no socket.
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0) << "a killed instance leaves its socket behind";
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    auto next = launch_primary();
    auto later = launch({ "after-crash" });
    EXPECT_EQ(exit_of(*later, WAIT), 0);
    auto line = next->read_line(WAIT);
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(*line)["arguments"].back(), "after-crash");
}

TEST_F(SecondLaunch, AfterReleaseANewStartBecomesTheRunningInstance)
{
    auto old = launch_primary();
    // "released" is printed only after release() returns, so the check that the socket is gone
    // runs after the release.
    old->write_line("release");
    ASSERT_EQ(old->read_line(WAIT), "released");
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));

    // The old process is still alive, as during a restart: the new start must not hand over to it.
    auto replacement = launch_primary();
    auto later = launch({ "to-the-new-one" });
    EXPECT_EQ(exit_of(*later, WAIT), 0);
    auto line = replacement->read_line(WAIT);
    ASSERT_TRUE(line);
    EXPECT_EQ(nlohmann::json::parse(*line)["arguments"].back(), "to-the-new-one");
    // Within 100 ms the old process has printed nothing, so the hand-over did not reach it.
    EXPECT_EQ(old->read_line(100ms), std::nullopt);
}

TEST_F(SecondLaunch, AHungRunningInstanceMakesTheHandOverTimeOutAndStillExitZero)
{
    auto first = launch_primary();
    // SIGSTOP freezes the running instance, so the second launch cannot complete its hand-over.
    first->send_signal(SIGSTOP);

    // A 300 ms hand-over timeout, well below WAIT, lets the second launch give up before exit_of
    // stops waiting.
    auto second = launch({}, {}, "300");
    auto status = exit_of(*second, WAIT);
    // The first process is resumed right after the wait so it does not stay frozen for the rest of
    // the test.
    first->send_signal(SIGCONT);
    EXPECT_EQ(status, 0);
    EXPECT_NE(second->read_stderr().find("could not be reached"), std::string::npos);
    EXPECT_EQ(second->read_line(0ms), std::nullopt)
        << "a launch that could not hand over must not start a second instance";
}
