// Runs the real child program sidecar-test-child (built beside this test) through the sidecar service.
#include "platform/sidecar/sidecar.hpp"

#include "platform/log/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace platform::sidecar;
using namespace std::chrono_literals;

namespace {

using test_support::hex;

// Throws the spawn error text, so a failing test reports why the child did not start.
SpawnedSidecar spawn_child(const std::map<std::string, std::string>& variables)
{
    auto command = create_sidecar_command("sidecar-test-child");
    EXPECT_TRUE(command.has_value());
    set_sidecar_environment(*command, variables);
    auto spawned = spawn_sidecar_process(*command);
    if (!spawned)
        throw std::runtime_error(spawned.error());
    return std::move(*spawned);
}

// Takes events until receive_sidecar_event returns nothing; the tests expect the last event taken
// to be Terminated.
std::vector<SidecarEvent> drain(SidecarEventReceiver& events)
{
    std::vector<SidecarEvent> all;
    while (auto event = receive_sidecar_event(events))
        all.push_back(std::move(*event));
    return all;
}

// Ignores `signal` for the life of the object, as a parent that ignores it would; a failed assertion restores it too.
class IgnoredSignal {
public:
    // The previous disposition is saved into m_previous and put back by the destructor.
    explicit IgnoredSignal(int signal) : m_signal(signal)
    {
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        ::sigaction(m_signal, &ignore, &m_previous);
    }
    ~IgnoredSignal() { ::sigaction(m_signal, &m_previous, nullptr); }
    // Not copyable, so the saved disposition is restored exactly once.
    IgnoredSignal(const IgnoredSignal&) = delete;
    IgnoredSignal& operator=(const IgnoredSignal&) = delete;

private:
    int m_signal;
    struct sigaction m_previous { };
};

// The SpawnedSidecar is destroyed on return, after all its events were taken.
std::vector<SidecarEvent> run_child(const std::map<std::string, std::string>& variables)
{
    auto spawned = spawn_child(variables);
    return drain(spawned.events);
}

// Keeps Stdout lines in arrival order; Stderr, Terminated and other events are skipped.
std::vector<std::string> stdout_lines(const std::vector<SidecarEvent>& events)
{
    std::vector<std::string> lines;
    for (const auto& event : events)
        if (auto* line = std::get_if<Stdout>(&event))
            lines.push_back(line->bytes);
    return lines;
}

// Signal 0 only checks for the process; kill still succeeds on an unreaped zombie, so ESRCH means
// the pid was reaped.
bool process_gone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

using test_support::eventually;

// mkdtemp fills in the XXXXXX in place, which the writable buffer from data() allows.
std::filesystem::path fresh_temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sidecar-test-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

}

TEST(Sidecar, DeliversOutputLinesAsWritten)
{
    struct Case {
        const char* name;
        std::string output;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { "nothing", "", {} },
        { "line feeds", "one\ntwo\n", { "one\n", "two\n" } },
        { "carriage returns", "one\rtwo\r", { "one\r", "two\r" } },
        { "crlf", "one\r\ntwo\r\n", { "one\r\n", "two\r\n" } },
        { "no terminator", "one\ntwo", { "one\n", "two" } },
        { "empty lines", "\n\n", { "\n", "\n" } },
        { "nul bytes", std::string("a\0b\n", 4), { std::string("a\0b\n", 4) } },
        { "invalid utf-8 kept raw", "\xff\xfe\xc3\n", { "\xff\xfe\xc3\n" } },
        { "state line", "Bravik::Status::LoggedIn\n", { "Bravik::Status::LoggedIn\n" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output travels hex-encoded in an environment variable, so NUL and invalid UTF-8
        // bytes reach the child intact.
        auto events = run_child({ { "CHILD_STDOUT_HEX", hex(c.output) } });
        EXPECT_EQ(stdout_lines(events), c.lines);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), SidecarEvent(Terminated { 0, std::nullopt }));
    }
}

TEST(Sidecar, MebibyteLineWithoutTerminatorArrivesWhole)
{
    // 1 << 20 is 1,048,576 bytes with no terminator; it must come out as one line when the stream
    // ends.
    auto events = run_child({ { "CHILD_STDOUT_X", std::to_string(1 << 20) } });
    auto lines = stdout_lines(events);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(1 << 20, 'x'));
}

TEST(Sidecar, AnOverLongLineIsCutOnceAndTheNextLineArrives)
{
    platform::log::install_capture();
    platform::log::clear_captured_records();
    // Five times the cap in 'x', then a line feed and two short lines: only the first line is over
    // the cap.
    auto events = run_child({ { "CHILD_STDOUT_X", std::to_string(5 * MAX_LINE_BYTES) },
        { "CHILD_STDOUT_TAIL_HEX", hex("\nBravik::x::LoggedIn\necho\n") } });
    auto lines = stdout_lines(events);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0] == std::string(MAX_LINE_BYTES, 'x')) << "the cut line differs";
    EXPECT_EQ(lines[1], "Bravik::x::LoggedIn\n");
    EXPECT_EQ(lines[2], "echo\n");

    std::vector<platform::log::CapturedRecord> warnings;
    for (auto& record : platform::log::captured_records())
        if (record.target == "platform::sidecar" && record.level == platform::log::Level::Warn)
            warnings.push_back(record);
    // Exactly one warning from "platform::sidecar", naming the stream and the cap, although the
    // long line spans many reads.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("standard output"), std::string::npos) << warnings[0].message;
    EXPECT_NE(warnings[0].message.find(std::to_string(MAX_LINE_BYTES)), std::string::npos) << warnings[0].message;
}

TEST(Sidecar, StandardErrorLinesAreStderrEvents)
{
    auto events
        = run_child({ { "CHILD_STDOUT_HEX", hex("out\n") }, { "CHILD_STDERR_HEX", hex("Bravik::x::LoggedIn\nerr") } });
    // Three lines and Terminated; the lines are counted rather than compared in order, so the test
    // does not depend on how the two streams interleave.
    ASSERT_EQ(events.size(), 4u);
    std::vector<SidecarEvent> lines(events.begin(), events.end() - 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), SidecarEvent(Stdout { "out\n" })), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), SidecarEvent(Stderr { "Bravik::x::LoggedIn\n" })), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), SidecarEvent(Stderr { "err" })), 1);
    EXPECT_EQ(events.back(), SidecarEvent(Terminated { 0, std::nullopt }));
}

TEST(Sidecar, TerminatedComesLastWithTheExitCode)
{
    auto events = run_child({ { "CHILD_STDOUT_HEX", hex("last words") }, { "CHILD_EXIT", "3" } });
    ASSERT_EQ(events.size(), 2u);
    // A last line without terminator still arrives before Terminated, and the exit code 3 comes
    // through.
    EXPECT_EQ(events[0], SidecarEvent(Stdout { "last words" }));
    EXPECT_EQ(events[1], SidecarEvent(Terminated { 3, std::nullopt }));
}

TEST(Sidecar, TerminatedBySignalHasNoCode)
{
    for (int signal : { SIGKILL, SIGTERM, SIGPIPE }) {
        SCOPED_TRACE(signal);
        // The raised signal ends the child before CHILD_EXIT is read, so Terminated carries the
        // signal and no code.
        auto events = run_child({ { "CHILD_RAISE", std::to_string(signal) }, { "CHILD_EXIT", "7" } });
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], SidecarEvent(Terminated { std::nullopt, signal }));
    }
}

TEST(Sidecar, IgnoredSignalsAreNotInheritedByTheChild)
{
    std::vector<SidecarEvent> events;
    {
        IgnoredSignal ignored(SIGPIPE);
        // An ignored signal stays ignored across exec, so death by SIGPIPE shows the spawn gave
        // the child the default action back.
        events = run_child({ { "CHILD_RAISE", std::to_string(SIGPIPE) } });
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], SidecarEvent(Terminated { std::nullopt, SIGPIPE }));
}

TEST(Sidecar, RegisteringTheServiceLetsAnIgnoredSigchldNotSwallowTheExitCode)
{
    std::vector<SidecarEvent> kept;
    {
        IgnoredSignal ignored(SIGCHLD);

        // With SIGCHLD ignored the kernel reaps children itself and the exit code is lost.
        auto lost = run_child({ { "CHILD_EXIT", "3" } });
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<Error>(lost[0]));

        // Registered while SIGCHLD is still ignored; the second run is then expected to report
        // exit code 3.
        register_process_spawning_service();
        kept = run_child({ { "CHILD_EXIT", "3" } });
    }
    EXPECT_EQ(kept, (std::vector<SidecarEvent> { Terminated { 3, std::nullopt } }));
}

TEST(Sidecar, EnvironmentIsInheritedWithAddedVariablesReplacingSameNames)
{
    ::setenv("SIDECAR_TEST_INHERITED", "kept", 1);
    ::setenv("SIDECAR_TEST_REPLACED", "parent value", 1);
    auto command = create_sidecar_command("sidecar-test-child");
    ASSERT_TRUE(command);
    set_sidecar_environment(*command, { { "CHILD_DUMP_ENV", "1" }, { "SIDECAR_TEST_REPLACED", "first" } });
    // The second call replaces the first one's SIDECAR_TEST_REPLACED; the value with a space and
    // non-ASCII bytes must pass unchanged.
    set_sidecar_environment(*command, { { "SIDECAR_TEST_REPLACED", "child value" }, { "RES_DIR", "/a b/Résources" } });
    auto spawned = spawn_sidecar_process(*command);
    ASSERT_TRUE(spawned) << spawned.error();
    auto lines = stdout_lines(drain(spawned->events));
    ::unsetenv("SIDECAR_TEST_INHERITED");
    ::unsetenv("SIDECAR_TEST_REPLACED");

    // A multiset, so a name that appeared twice in the child's environment would show a count of
    // 2.
    std::multiset<std::string> entries(lines.begin(), lines.end());
    EXPECT_EQ(entries.count("SIDECAR_TEST_INHERITED=kept\n"), 1u);
    EXPECT_EQ(entries.count("SIDECAR_TEST_REPLACED=child value\n"), 1u);
    EXPECT_EQ(entries.count("SIDECAR_TEST_REPLACED=parent value\n"), 0u);
    EXPECT_EQ(entries.count("RES_DIR=/a b/Résources\n"), 1u);
    EXPECT_EQ(entries.count(std::string("PATH=") + std::getenv("PATH") + "\n"), 1u);
}

TEST(Sidecar, InvalidVariableNameIsRefused)
{
    auto command = create_sidecar_command("sidecar-test-child");
    ASSERT_TRUE(command);
    set_sidecar_environment(*command, { { "A=B", "x" } });
    auto spawned = spawn_sidecar_process(*command);
    ASSERT_FALSE(spawned);
    EXPECT_NE(spawned.error().find("A=B"), std::string::npos) << spawned.error();
}

TEST(Sidecar, StandardInputIsAtEndAtOnce)
{
    auto started = std::chrono::steady_clock::now();
    // The child waits up to 2 s for input; "stdin: eof" well within 1500 ms shows standard input
    // is at end from the start, not an open pipe.
    auto events = run_child({ { "CHILD_CHECK_STDIN", "1" } });
    EXPECT_EQ(stdout_lines(events), std::vector<std::string> { "stdin: eof\n" });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST(Sidecar, MissingProgramIsASpawnError)
{
    // Creating the command succeeds for a missing program; the failure only comes at spawn, naming
    // the full path and the errno text.
    auto command = create_sidecar_command("no-such-sidecar-program");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program().filename(), "no-such-sidecar-program");
    auto spawned = spawn_sidecar_process(*command);
    ASSERT_FALSE(spawned);
    EXPECT_NE(spawned.error().find(command->program().string()), std::string::npos) << spawned.error();
    EXPECT_NE(spawned.error().find("No such file or directory"), std::string::npos) << spawned.error();
}

TEST(Sidecar, ProgramLiesBesideTheRunningExecutable)
{
    auto command = create_sidecar_command("sidecar-test-child");
    ASSERT_TRUE(command);
    // canonical resolves the /proc/self/exe link to the real executable path.
    EXPECT_EQ(command->program().parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

TEST(Sidecar, ChildGetsOnlyItsStandardStreams)
{
    // A descriptor opened without close-on-exec, as a careless library might.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    auto events = run_child({ { "CHILD_LIST_FDS", "1" } });
    ::close(stray);
    // The child leaves out the descriptor of its own directory listing, so this line means every
    // descriptor beyond 0, 1 and 2 was closed.
    EXPECT_EQ(stdout_lines(events), std::vector<std::string> { "fds: 0 1 2\n" });
}

TEST(Sidecar, OwnPipesDoNotLeakIntoOtherChildren)
{
    auto pipes_open = [] {
        std::set<int> fds;
        // The error_code overload skips entries that vanish while listing, such as the iterator's
        // own descriptor.
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            auto target = std::filesystem::read_symlink(entry.path(), error);
            if (!error && target.string().starts_with("pipe:"))
                fds.insert(std::stoi(entry.path().filename().string()));
        }
        return fds;
    };
    auto before = pipes_open();
    // Sleeping 300 ms keeps the sidecar's pipes open while the plain child is started.
    auto spawned = spawn_child({ { "CHILD_SLEEP_MS", "300" } });
    std::set<int> ours;
    // Pipes opened since the snapshot belong to the sidecar just spawned.
    for (int fd : pipes_open())
        if (!before.contains(fd))
            ours.insert(fd);
    ASSERT_FALSE(ours.empty());

    // An unrelated child started the plain way, while the sidecar still runs, lists what it inherited.
    FILE* listing = ::popen("ls /proc/self/fd", "r");
    ASSERT_NE(listing, nullptr);
    std::set<int> inherited;
    int fd = 0;
    while (std::fscanf(listing, "%d", &fd) == 1)
        inherited.insert(fd);
    ::pclose(listing);
    for (int own : ours)
        EXPECT_FALSE(inherited.contains(own)) << "descriptor " << own << " leaked";
    // Waits for the sleeping child, so it is gone before the test ends.
    drain(spawned.events);
}

TEST(Sidecar, ChildIsReapedByTheEndOfTheStream)
{
    auto spawned = spawn_child({ { "CHILD_EXIT", "0" } });
    drain(spawned.events);
    // Once the stream has ended, the child must already be reaped, not merely finished.
    EXPECT_TRUE(process_gone(spawned.child.pid()));
}

TEST(Sidecar, ChildIsReapedWhileAGrandchildStillHoldsItsOutput)
{
    auto spawned = spawn_child({ { "CHILD_GRANDCHILD_MS", "700" } });
    // The child ends at once; its output stays open in the grandchild, so no event can have come yet.
    EXPECT_TRUE(eventually([&] { return process_gone(spawned.child.pid()); }, 600ms));
    auto events = drain(spawned.events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], SidecarEvent(Stdout { "grandchild done\n" }));
    EXPECT_EQ(events[1], SidecarEvent(Terminated { 0, std::nullopt }));
}

TEST(Sidecar, SlowReceiverHoldsTheChildBack)
{
    auto dir = fresh_temp_dir();
    auto done = dir / "done";
    // 20000 lines of 1024 bytes are 20,480,000 bytes.
    constexpr int line_count = 20000; // 20 MiB: far beyond what the pipe, the reader and the queue of one can hold
    auto spawned = spawn_child({ { "CHILD_FLOOD_LINES", std::to_string(line_count) }, { "CHILD_FLOOD_DONE", done } });

    std::this_thread::sleep_for(300ms);
    // With nobody receiving, the child must be blocked writing; the done file appears only after
    // its last line is written.
    EXPECT_FALSE(std::filesystem::exists(done)) << "the child wrote everything while nobody received";

    auto events = drain(spawned.events);
    auto lines = stdout_lines(events);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(line_count));
    EXPECT_TRUE(std::all_of(
        lines.begin(), lines.end(), [](const auto& line) { return line.size() == 1024 && line.back() == '\n'; }));
    EXPECT_EQ(events.back(), SidecarEvent(Terminated { 0, std::nullopt }));
    EXPECT_TRUE(std::filesystem::exists(done));
    std::filesystem::remove_all(dir);
}

TEST(Sidecar, DroppedReceiverLetsTheChildFinish)
{
    auto dir = fresh_temp_dir();
    auto done = dir / "done";
    pid_t pid = 0;
    {
        auto spawned = spawn_child({ { "CHILD_FLOOD_LINES", "5000" }, { "CHILD_FLOOD_DONE", done } });
        pid = spawned.child.pid();
        // One event is received, then the receiver goes out of scope with most of the 5000 lines
        // unread.
        ASSERT_TRUE(receive_sidecar_event(spawned.events));
    }
    // The child must still write everything and end even though nothing reads the events any more.
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    std::filesystem::remove_all(dir);
}
