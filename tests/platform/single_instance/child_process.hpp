// Test support: a real child process with pipes on its standard streams, read with deadlines.
//
// The owner's thread does everything; the destructor kills (SIGKILL) and reaps a child that is still running.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

class ChildProcess {
public:
    // Starts `arguments[0]` with `arguments` as its argv; `environment` entries ("NAME=value") replace or extend ours.
    ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment, std::string cwd = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The next line of standard output, without its newline; nothing if none arrives in time or the stream ends.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    void write_line(const std::string& line);
    void close_stdin();
    // The exit status, or nothing if the process is still running after `timeout` (or ended by a signal: -signal).
    [[nodiscard]] std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    // Everything the process wrote on standard error so far (reads until the pipe is empty or closed).
    [[nodiscard]] std::string read_stderr();
    void send_signal(int signal);

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::string m_stdout_buffer;
    std::optional<int> m_status;
};
