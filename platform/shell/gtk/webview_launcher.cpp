// Model: see webview_launcher.hpp. Between fork and exec the child calls only async-signal-safe functions; an exec
// that fails reports its errno through a close-on-exec pipe, which stays empty when the exec succeeds.
#include "platform/shell/gtk/webview_launcher.hpp"

#include "platform/executable/executable.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Finds the web-view host executable, holds it open by an O_PATH descriptor from construction on,
// and starts each host from that descriptor with execveat, so every start runs the file that was
// opened. `start` builds argv and a close-on-exec pipe, then forks. The child clears its signal
// mask, asks for SIGKILL when the parent dies, lets the channel descriptor survive exec, and
// execs. If that fails it writes its errno into the pipe. The parent reads the pipe: a full int is
// an exec error, and the child is reaped; an empty read means the exec went through.
extern char** environ;

namespace platform::shell::gtk {

std::filesystem::path default_webview_host_path()
{
    return platform::executable::lib_file_beside_running_executable(BPH_WEBVIEW_HOST_FILE)
        .value_or(std::filesystem::path());
}

WebViewLauncher::WebViewLauncher(std::filesystem::path path)
    : m_path(path.empty() ? default_webview_host_path() : std::move(path))
{
    if (m_path.empty()) {
        m_open_error = "the running executable's path is unknown";
        return;
    }
    // O_PATH gives a descriptor that execveat can run from without opening the file for reading;
    // O_CLOEXEC keeps it out of the hosts themselves.
    m_fd = ::open(m_path.c_str(), O_PATH | O_CLOEXEC);
    if (m_fd < 0)
        m_open_error = std::strerror(errno);
}

WebViewLauncher::~WebViewLauncher()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<pid_t, std::string> WebViewLauncher::start(int channel_fd, const std::string& program_name)
{
    if (m_fd < 0)
        return std::unexpected(m_open_error);
    std::string name = "bph-webview-host";
    std::string channel = fmt::format("--channel-fd={}", channel_fd);
    std::string program = fmt::format("--program-name={}", program_name);
    // argv points into these local strings; the child's copy of memory keeps them valid up to
    // exec.
    char* argv[] = { name.data(), channel.data(), program.data(), nullptr };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
    // Taken before fork, so the child can tell whether the parent died before the death signal was
    // armed.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(fmt::format("cannot fork: {}", std::strerror(error)));
    }
    if (pid == 0) {
        // The host must not outlive this process, nor inherit its blocked signals.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A different parent means the original already exited and the death signal will never
        // come, so the child stops here.
        if (::getppid() != parent)
            ::_exit(127);
        int error = 0;
        // Descriptor flags belong to each process after fork, so clearing close-on-exec here lets
        // only the host inherit the channel.
        if (::fcntl(channel_fd, F_SETFD, 0) != 0) {
            error = errno;
        } else {
            ::execveat(m_fd, "", argv, environ, AT_EMPTY_PATH);
            error = errno;
        }
        while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) { }
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    // The write end was closed just above, so this read ends either with the child's errno or with
    // end-of-file once exec closes the child's copy.
    while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) { }
    ::close(report[0]);
    if (got == ssize_t(sizeof error)) {
        // Reaps the child, which exits with 127 after reporting, so it does not linger.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return std::unexpected(std::string(std::strerror(error)));
    }
    return pid;
}

}
