// Test and benchmark support: one child process, started with posix_spawn.
//
// Model: the owner's thread does everything. Each standard stream is inherited, /dev/null, a pipe to us, or a file;
// standard error may also share standard output's target. Descriptors listed in `inherited_fds` stay open in the
// child under the same number. The destructor kills (SIGKILL) and reaps a child that has not been reaped. A child may
// also be a forked copy of this process that runs a function (`start_forked`).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

struct Stream {
    enum class Kind { inherit, null, pipe, file, append, same_as_stdout };
    Kind kind = Kind::inherit;
    std::filesystem::path path; // for file (truncated) and append

    static Stream inherit() { return {}; }
    static Stream null() { return { Kind::null, {} }; }
    static Stream pipe() { return { Kind::pipe, {} }; }
    static Stream file(std::filesystem::path path) { return { Kind::file, std::move(path) }; }
    static Stream append(std::filesystem::path path) { return { Kind::append, std::move(path) }; }
    static Stream same_as_stdout() { return { Kind::same_as_stdout, {} }; }
};

struct ChildOptions {
    std::vector<std::string> argv {};
    // "NAME=value" adds or replaces, a bare "NAME" removes; applied to ours, or to nothing with `clean_environment`.
    std::vector<std::string> environment {};
    bool clean_environment = false;
    std::string cwd {};
    bool search_path = false; // argv[0] looked up in PATH
    Stream in = Stream::null();
    Stream out = Stream::inherit();
    Stream err = Stream::inherit();
    std::vector<int> inherited_fds {};
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
    int code = 0;
    int signal = 0;
    // The shell's convention: 128 + n after signal n.
    [[nodiscard]] int shell_code() const { return signal != 0 ? 128 + signal : code; }
};

class ChildProcess {
public:
    [[nodiscard]] static std::expected<ChildProcess, std::string> start(ChildOptions options);
    // Forks this process; the copy runs `body` with its standard output piped to us (standard error stays ours) and
    // exits with body's result once stdio is flushed. For code that changes what the whole process shares (the log
    // dispatcher, resource limits, the user), which a test must not keep.
    [[nodiscard]] static std::expected<ChildProcess, std::string> start_forked(const std::function<int()>& body);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The read ends of piped standard output and error (-1 when not piped), still owned here.
    [[nodiscard]] int stdout_fd() const { return m_stdout; }
    [[nodiscard]] int stderr_fd() const { return m_stderr; }

    // The next line of piped standard output, without its newline; nothing if none arrives in time or it ends.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything piped standard error holds so far (reads until the pipe is empty or closed).
    [[nodiscard]] std::string read_stderr();
    // Reads piped standard output and error until both end or `timeout` passes; false on timeout.
    bool drain(std::string& out, std::string& err, std::chrono::milliseconds timeout);
    void write_line(const std::string& line);
    void close_stdin();

    // The exit status once the child has ended and been reaped; nothing while it runs after `timeout`.
    [[nodiscard]] std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);
    [[nodiscard]] bool reaped() const { return m_status.has_value(); }
    void send_signal(int signal) const;
    // SIGKILL, then reap.
    ExitStatus kill_and_reap();

private:
    ChildProcess() = default;
    void release();

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_stdout_buffer;
    std::optional<ExitStatus> m_status;
};

struct ProcessResult {
    int exit_status = -1; // -1 when ended by a signal
    std::string standard_output;
    std::string standard_error;
};

// Runs a program to its end with standard input on /dev/null and collects both outputs; a child that outlives
// `timeout` is killed and reported as an error.
[[nodiscard]] std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
    const std::vector<std::string>& environment = {}, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// `start_forked` run to its end, with what `body` printed on standard output (`standard_error` stays empty); a child
// that outlives `timeout` is killed and reported as an error.
[[nodiscard]] std::expected<ProcessResult, std::string> run_forked(
    const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}
