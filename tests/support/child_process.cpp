// Test and benchmark support: ChildProcess. See child_process.hpp.
#include "tests/support/child_process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Starts one child process, either with posix_spawn from a ChildOptions set or by forking this
// process to run a function, and then works with it over pipes from the owner's thread. start
// turns each Stream into a spawn file action, keeps our ends of the pipes in the object and closes
// the child's ends once the spawn call returns; start_forked pipes only standard output. read_line
// and drain share m_stdout_buffer, so bytes that read_line read past a newline still reach drain.
// m_status records the reap, so that wait_for_exit, send_signal, kill_and_reap and release neither
// wait on nor signal a finished child. run_process and run_forked drain both outputs before they
// wait, then reap.
extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so a deadline 0.4 ms away gives 1 and not 0, which poll would take as "do not wait";
// a deadline already past gives 0.
int milliseconds_left(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// "PATH=/bin" gives "PATH"; a bare "PATH" has no '=', so find returns npos and substr keeps the
// whole text, letting removals and assignments compare by the same name.
std::string_view name_of(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

// Our entries are kept only when no change names them, and then only changes with '=' are added,
// so a bare name removes the variable. Example: ours {A=0, B=2}, changes {A=1, B} gives {A=1}.
std::vector<std::string> merged_environment(const ChildOptions& options)
{
    std::vector<std::string> merged;
    if (!options.clean_environment)
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            bool replaced = false;
            for (auto const& change : options.environment)
                replaced |= name_of(change) == name_of(text);
            if (!replaced)
                merged.emplace_back(text);
        }
    for (auto const& change : options.environment)
        if (change.find('=') != std::string::npos)
            merged.push_back(change);
    return merged;
}

// The pointers point into `texts`, which must stay alive and unchanged until the spawn call
// returns; the trailing nullptr ends the list as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Setting -1 lets cleanup and release run more than once without closing a number twice.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A child ended by SIGKILL gives {0, SIGKILL}; one that exits with 3 gives {3, 0}.
ExitStatus decode(int status)
{
    if (WIFSIGNALED(status))
        return { 0, WTERMSIG(status) };
    return { WEXITSTATUS(status), 0 };
}

// Reads what is there on `fd` into `sink`; false once the stream has ended.
bool read_some(int fd, std::string& sink)
{
    char buffer[65536];
    auto got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        sink.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // EINTR counts as "not ended yet" so the caller polls again; a read of 0 (end of stream) or
    // any other error ends the stream.
    return got < 0 && errno == EINTR;
}

}

std::expected<ChildProcess, std::string> ChildProcess::start(ChildOptions options)
{
    if (options.argv.empty())
        return std::unexpected("no program");
    ChildProcess child;
    // The child's ends of our pipes, closed here once it has them.
    int child_ends[3] = { -1, -1, -1 };
    auto cleanup = [&] {
        for (int& fd : child_ends)
            close_fd(fd);
    };
    // Indexed by descriptor number: 0 is standard input, 1 output, 2 error.
    Stream const* streams[3] = { &options.in, &options.out, &options.err };
    int* ours[3] = { &child.m_stdin, &child.m_stdout, &child.m_stderr };
    for (int target = 0; target < 3; ++target) {
        if (streams[target]->kind != Stream::Kind::pipe)
            continue;
        int fds[2];
        // O_CLOEXEC keeps both ends out of the child; only the dup2 action below puts the child's
        // end onto 0, 1 or 2.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            cleanup();
            return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
        }
        *ours[target] = target == 0 ? fds[1] : fds[0];
        child_ends[target] = target == 0 ? fds[0] : fds[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int target = 0; target < 3; ++target) {
        auto const& stream = *streams[target];
        // Only the file and append cases use this; file truncates, append writes at the end.
        int write_flags = O_WRONLY | O_CREAT | (stream.kind == Stream::Kind::append ? O_APPEND : O_TRUNC);
        switch (stream.kind) {
        case Stream::Kind::inherit:
            break;
        case Stream::Kind::null:
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stream::Kind::pipe:
            posix_spawn_file_actions_adddup2(&actions, child_ends[target], target);
            break;
        case Stream::Kind::file:
        case Stream::Kind::append:
            posix_spawn_file_actions_addopen(
                &actions, target, stream.path.c_str(), target == 0 ? O_RDONLY : write_flags, 0644);
            break;
        case Stream::Kind::same_as_stdout:
            // Actions run in order and target 1 is handled before 2, so standard error gets
            // whatever standard output was just set to.
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, target);
            break;
        }
    }
    // A dup2 onto the same number only clears close-on-exec in the child.
    for (int fd : options.inherited_fds)
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
    // This runs after the opens, so relative paths of file and append streams are taken from our
    // working directory, not from `cwd`.
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    auto environment = merged_environment(options);
    auto argv = pointers(options.argv);
    auto envp = pointers(environment);
    // posix_spawnp looks argv[0] up in PATH; posix_spawn takes it as a path.
    int rc = options.search_path ? ::posix_spawnp(&child.m_pid, argv[0], &actions, nullptr, argv.data(), envp.data())
                                 : ::posix_spawn(&child.m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Closing the child's ends here, on success as well, matters: a read end of ours only sees end
    // of stream once no copy of the write end is left open in this process.
    cleanup();
    if (rc != 0) {
        // Marking the child as reaped keeps release from signalling or waiting on m_pid, which no
        // child holds.
        child.m_status = ExitStatus { 127, 0 };
        return std::unexpected(fmt::format("cannot start {}: {}", options.argv[0], std::strerror(rc)));
    }
    return child;
}

std::expected<ChildProcess, std::string> ChildProcess::start_forked(const std::function<int()>& body)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    // Unflushed output would be written twice, once by each process.
    std::fflush(nullptr);
    ChildProcess child;
    child.m_pid = ::fork();
    if (child.m_pid < 0) {
        int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        child.m_status = ExitStatus { 127, 0 };
        return std::unexpected(fmt::format("fork: {}", std::strerror(error)));
    }
    if (child.m_pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // The exit code when `body` throws.
        int code = 125;
        // An exception must not unwind into the test runner's copy: the rest of the tests would run in the child.
        try {
            code = body();
        } catch (...) {
        }
        // _exit does not flush stdio and skips this copy's atexit handlers and static destructors,
        // so output is flushed here by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(fds[1]);
    // With the write end closed in this process, reads see end of stream once the child and
    // anything it started have closed theirs.
    child.m_stdout = fds[0];
    return child;
}

// The moved-from object is left with pid and descriptors at -1 and no status, so its destructor
// does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_stdin(std::exchange(other.m_stdin, -1))
    , m_stdout(std::exchange(other.m_stdout, -1))
    , m_stderr(std::exchange(other.m_stderr, -1))
    , m_stdout_buffer(std::move(other.m_stdout_buffer))
    , m_status(std::exchange(other.m_status, std::nullopt))
{
}

// The child this object held is killed, reaped and its pipes closed before the other one is taken
// over.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_stdin = std::exchange(other.m_stdin, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_stderr = std::exchange(other.m_stderr, -1);
        m_stdout_buffer = std::move(other.m_stdout_buffer);
        m_status = std::exchange(other.m_status, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    release();
}

void ChildProcess::release()
{
    // kill with 0 or a negative pid would signal a process group or every process, hence the check
    // for a real pid.
    if (m_pid > 0 && !m_status)
        kill_and_reap();
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
    m_pid = -1;
}

// A complete line already buffered is returned without reading. Otherwise it reads once per poll
// and loops; with "a\nb" buffered it returns "a" and keeps "b" for the next call or for drain.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto end = m_stdout_buffer.find('\n'); end != std::string::npos) {
            auto line = m_stdout_buffer.substr(0, end);
            m_stdout_buffer.erase(0, end + 1);
            return line;
        }
        pollfd fd { m_stdout, POLLIN, 0 };
        // A stream that is not piped (-1) gives nothing at once.
        if (m_stdout < 0 || ::poll(&fd, 1, milliseconds_left(deadline)) <= 0)
            return std::nullopt;
        char buffer[4096];
        auto n = ::read(m_stdout, buffer, sizeof(buffer));
        // At end of stream or on error a partial line stays in the buffer.
        if (n <= 0)
            return std::nullopt;
        m_stdout_buffer.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string ChildProcess::read_stderr()
{
    std::string text;
    for (;;) {
        pollfd fd { m_stderr, POLLIN, 0 };
        // A poll timeout of 0 means this never waits: it returns what has arrived so far.
        if (m_stderr < 0 || ::poll(&fd, 1, 0) <= 0)
            return text;
        if (!read_some(m_stderr, text))
            return text;
    }
}

bool ChildProcess::drain(std::string& out, std::string& err, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // Bytes read_line buffered but has not returned come first, keeping their order.
    out += std::exchange(m_stdout_buffer, {});
    pollfd polled[2] = { { m_stdout, POLLIN, 0 }, { m_stderr, POLLIN, 0 } };
    std::string* sinks[2] = { &out, &err };
    // poll ignores entries whose fd is -1, so streams that are not piped never count as open.
    int open_streams = (m_stdout >= 0) + (m_stderr >= 0);
    while (open_streams > 0) {
        int left = milliseconds_left(deadline);
        if (left == 0)
            return false;
        if (::poll(polled, 2, left) < 0 && errno != EINTR)
            return true;
        for (int i = 0; i < 2; ++i) {
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            // A hang-up shows in revents and read returns 0, so read_some reports the end and that
            // slot is dropped.
            if (!read_some(polled[i].fd, *sinks[i])) {
                polled[i].fd = -1;
                --open_streams;
            }
        }
    }
    return true;
}

void ChildProcess::write_line(const std::string& line)
{
    auto text = line + "\n";
    // One write call for the whole line; anything shorter is reported by an exception.
    if (::write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("writing to the child failed");
}

void ChildProcess::close_stdin()
{
    close_fd(m_stdin);
}

std::optional<ExitStatus> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        // WNOHANG keeps this from blocking, so the loop can sleep 5 ms between tries and stop at
        // the deadline; once m_status is set, later calls return it without calling waitpid.
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            m_status = decode(status);
        else if (r < 0 && errno != EINTR)
            m_status = ExitStatus { -1, 0 };
        else if (Clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

void ChildProcess::send_signal(int signal) const
{
    // After the reap the pid may belong to another process, so no signal is sent.
    if (!m_status)
        ::kill(m_pid, signal);
}

ExitStatus ChildProcess::kill_and_reap()
{
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        pid_t r;
        // Blocks until the child ends, retrying when a signal interrupts the wait.
        while ((r = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
        m_status = r == m_pid ? decode(status) : ExitStatus { -1, 0 };
    }
    return *m_status;
}

namespace {

// Reads the child's piped outputs to their end, then reaps it.
std::expected<ProcessResult, std::string> run_to_end(
    std::expected<ChildProcess, std::string> child, std::string_view name, std::chrono::milliseconds timeout)
{
    if (!child)
        return std::unexpected(child.error());
    ProcessResult result;
    auto deadline = Clock::now() + timeout;
    // Reading both pipes to their end before waiting keeps a child that fills a pipe from blocking
    // while we wait on it.
    if (!child->drain(result.standard_output, result.standard_error, timeout)) {
        child->kill_and_reap();
        return std::unexpected(fmt::format("{} did not end within {} ms", name, timeout.count()));
    }
    // The wait only gets what is left of the one `timeout` the drain already used part of.
    auto status = child->wait_for_exit(std::chrono::milliseconds(milliseconds_left(deadline)));
    if (!status) {
        child->kill_and_reap();
        return std::unexpected(fmt::format("{} did not end within {} ms", name, timeout.count()));
    }
    // Callers see -1 for a signal, whatever the signal was.
    result.exit_status = status->signal != 0 ? -1 : status->code;
    return result;
}

}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
    const std::vector<std::string>& environment, std::chrono::milliseconds timeout)
{
    // Standard input stays on /dev/null, the ChildOptions default.
    return run_to_end(
        ChildProcess::start({ .argv = argv, .environment = environment, .out = Stream::pipe(), .err = Stream::pipe() }),
        argv.empty() ? std::string_view("(no program)") : std::string_view(argv[0]), timeout);
}

std::expected<ProcessResult, std::string> run_forked(
    const std::function<int()>& body, std::chrono::milliseconds timeout)
{
    // The forked child has no piped standard error, so `standard_error` comes back empty.
    return run_to_end(ChildProcess::start_forked(body), "the forked child", timeout);
}

}
