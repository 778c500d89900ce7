// Test support: run_process. See process.hpp.
#include "process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The parent's environment, which merged_environment copies from and filters.
extern char** environ;

namespace print_test {

namespace {

// Owns both ends of one pipe. The destructor closes any end still at or above zero, so each early
// return in run_process releases whatever was opened. An end closed by hand is set to -1 so it is
// not closed twice.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    ~Pipe()
    {
        if (read_end >= 0)
            ::close(read_end);
        if (write_end >= 0)
            ::close(write_end);
    }
};

// Keeps each inherited entry whose name no entry of `extra` names, then appends the `extra`
// entries that contain '='. For example, with HOME=/h and PATH=/bin inherited and extra
// {"HOME=/t", "PATH"}, HOME=/h is replaced by HOME=/t and PATH is dropped, because the bare "PATH"
// matches by name but is never appended.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // An inherited entry without '=' takes its whole text as its name.
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& override_entry : extra)
            if (std::string_view(override_entry).substr(0, override_entry.find('=')) == name)
                replaced = true;
        if (!replaced)
            merged.emplace_back(text);
    }
    for (const auto& entry : extra)
        if (entry.find('=') != std::string::npos)
            merged.push_back(entry);
    return merged;
}

// Returns pointers into the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The trailing null marks the end of the array, as argv and envp arrays need.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
    const std::vector<std::string>& environment, std::chrono::milliseconds timeout)
{
    // Without this check, args[0] below would index an empty vector.
    if (argv.empty())
        return std::unexpected("no program");
    Pipe out, err;
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of the child. The dup2 actions below still give the
    // child its 1 and 2, because a descriptor made by dup2 has close-on-exec cleared.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    out.read_end = fds[0];
    out.write_end = fds[1];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    err.read_end = fds[0];
    err.write_end = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input reads from /dev/null, so a program that reads input sees end of
    // file instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end, 2);

    // A non-const copy, because pointers() needs writable buffers.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = merged_environment(environment);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so args[0] must name the file itself. Failure comes back
    // as the return value, not in errno, which is why strerror takes `spawned`.
    const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
        env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::unexpected(fmt::format("cannot start {}: {}", args[0], std::strerror(spawned)));
    ::close(out.write_end);
    out.write_end = -1;
    ::close(err.write_end);
    err.write_end = -1;

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    pollfd polled[2] = { { out.read_end, POLLIN, 0 }, { err.read_end, POLLIN, 0 } };
    std::string* sinks[2] = { &result.standard_output, &result.standard_error };
    int open_streams = 2;
    while (open_streams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is recomputed on each pass, so all the polling together stays within
        // `timeout`.
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // An interrupted poll just goes round again; any other poll failure stops reading.
        if (::poll(polled, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A stream already finished has fd -1, which poll ignores and reports with revents 0.
            if (polled[i].fd < 0 || polled[i].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::read(polled[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                polled[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    // Reaps the child in every case, including after SIGKILL, and retries when interrupted.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (killed)
        return std::unexpected(fmt::format("{} did not end within {} ms", args[0], timeout.count()));
    // A child ended by a signal has no exit code and reports -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}
