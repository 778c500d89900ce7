/*
 * Runs a test program as a real child process and talks to it over three pipes on its standard
 * streams. The constructor builds the environment and starts the program with posix_spawn, keeping
 * the parent's pipe ends; read_line, read_stderr and write_line then use those ends, with poll
 * giving read_line its deadline and read_stderr a look without waiting. wait_for_exit reaps the
 * child and caches its status, which the destructor checks so it only kills and reaps a child
 * nobody has reaped yet.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point deadline)
{
    // Rounding up keeps a deadline 0.3 ms away at 1 ms instead of 0; a past deadline gives 0,
    // since a negative poll timeout would wait forever.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}

ChildProcess::ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment, std::string cwd)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; dup2 onto 0, 1 and 2 makes
    // descriptors without that flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // The name keeps its '=', so an added "PATHX=1" does not replace "PATH=...".
        auto name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (auto const& extra : environment)
            replaced |= extra.starts_with(name);
        if (!replaced)
            env.push_back(entry);
    }
    // Added entries come after the inherited ones they replaced.
    env.insert(env.end(), environment.begin(), environment.end());

    // The char pointers point into arguments and env, which live until posix_spawn has returned.
    std::vector<char*> argv, envp;
    for (auto& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // posix_spawn does not search PATH, so argv[0] must be a path to the program.
    int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's ends are kept even when spawning failed, so the descriptors are still recorded
    // before the throw.
    m_stdin = in[1];
    m_stdout = out[0];
    m_stderr = err[0];
    if (rc != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess()
{
    // A status already recorded means the child was reaped, and its pid may belong to another
    // process by now.
    if (!m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    for (int fd : { m_stdin, m_stdout, m_stderr })
        if (fd >= 0)
            ::close(fd);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines left in the buffer from an earlier read are returned without touching the pipe.
        if (auto end = m_stdout_buffer.find('\n'); end != std::string::npos) {
            auto line = m_stdout_buffer.substr(0, end);
            m_stdout_buffer.erase(0, end + 1);
            return line;
        }
        pollfd fd { m_stdout, POLLIN, 0 };
        if (::poll(&fd, 1, milliseconds_left(deadline)) <= 0)
            return std::nullopt;
        char buffer[4096];
        auto n = ::read(m_stdout, buffer, sizeof(buffer));
        // At end of stream any partial line stays in m_stdout_buffer and nothing is returned.
        if (n <= 0)
            return std::nullopt;
        m_stdout_buffer.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::write_line(const std::string& line)
{
    auto text = line + "\n";
    // One write; a short write counts as a failure.
    if (::write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("writing to the child failed");
}

void ChildProcess::close_stdin()
{
    ::close(m_stdin);
    // -1 makes the destructor skip this descriptor.
    m_stdin = -1;
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        // A normal exit gives its code; death by a signal gives minus the signal, e.g. -9 for
        // SIGKILL. Any other waitpid result keeps checking every 5 ms until the deadline.
        if (r == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        else if (Clock::now() >= deadline)
            return std::nullopt;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

std::string ChildProcess::read_stderr()
{
    std::string text;
    for (;;) {
        pollfd fd { m_stderr, POLLIN, 0 };
        // A zero timeout returns only what is already in the pipe.
        if (::poll(&fd, 1, 0) <= 0)
            return text;
        char buffer[4096];
        auto n = ::read(m_stderr, buffer, sizeof(buffer));
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void ChildProcess::send_signal(int signal) { ::kill(m_pid, signal); }
