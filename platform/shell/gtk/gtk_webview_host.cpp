// The web-view host's life as the backend sees it: started for the first window, greeted, read from the loop, let go
// of after the last window (its channel closed; it ends at that end of stream) and reaped from the loop.
//
// Model: main thread. At most one `HostSession` is live; hosts let go of wait in `m_exiting_hosts` for their child
// watch. A host that cannot be started or that is not of this build is a broken installation: the process ends with
// status 101. A host that hangs up or breaks the channel while it is live is lost: an error is logged, its windows
// are reported destroyed and the next window starts a new one. The destructor waits a moment for hosts to end, then
// kills them, so no child is left behind or unreaped.
#include "platform/shell/gtk/gtk_backend_impl.hpp"

#include "platform/log/bridge.hpp"
#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };
namespace protocol = host_protocol;

[[noreturn]] void fatal(const std::string& message)
{
    LOG.error("{}", message);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

std::string describe_status(int status)
{
    if (WIFEXITED(status))
        return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("wait status {}", status);
}

}

const std::string* HostSession::label_of(std::uint64_t window) const
{
    for (const auto& [label, id] : windows)
        if (id == window)
            return &label;
    return nullptr;
}

void GtkBackendImpl::start_host()
{
    auto fail = [&](const std::string& why) {
        fatal(fmt::format("Cannot start the web-view host {}: {}", m_launcher.path().string(), why));
    };
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail(fmt::format("cannot make its channel: {}", std::strerror(errno)));
    const char* program = g_get_prgname();
    auto pid = m_launcher.start(ends[1], program ? program : "");
    ::close(ends[1]);
    if (!pid) {
        ::close(ends[0]);
        fail(pid.error());
    }
    auto session = std::make_unique<HostSession>();
    session->pid = *pid;
    session->channel = HostChannel::open(ends[0],
        { [this](protocol::Frame frame) {
             platform::log::guarded(LOG, "A frame from the web-view host", [&] { host_frame(std::move(frame)); });
         },
            [this](const std::string& reason) {
                platform::log::guarded(LOG, "The web-view host's end", [&] { host_lost(reason, Report::Now); });
            } });
    {
        nlohmann::json fields { { "log_level", int(platform::log::bridge::max_level()) } };
        std::vector<std::uint8_t> icon;
        if (!m_default_icon_image.rgba.empty()) {
            fields["icon_width"] = m_default_icon_image.width;
            fields["icon_height"] = m_default_icon_image.height;
            icon = m_default_icon_image.rgba;
        }
        auto hello = protocol::hello(std::move(fields));
        hello.body = std::move(icon);
        (void)session->channel->send(hello);
    }
    LOG.debug("Started the web-view host (pid {})", session->pid);
    m_host = std::move(session);
}

std::expected<void, std::string> GtkBackendImpl::greet_host(std::chrono::steady_clock::time_point deadline)
{
    if (m_host->greeted)
        return {};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto first = m_host->channel->wait_for([](const protocol::Frame&) { return true; }, left);
    if (!first) {
        auto session = std::move(m_host);
        session->channel->close();
        if (std::chrono::steady_clock::now() < deadline) {
            // It ended (or broke the stream) before saying who it is: it cannot run here.
            auto status = wait_for_host(session->pid, std::chrono::seconds(2));
            if (!status)
                ::kill(session->pid, SIGKILL);
            fatal(fmt::format("Cannot start the web-view host {}: it ended before its hello ({}; {})",
                m_launcher.path().string(), first.error(), status ? describe_status(*status) : "still running"));
        }
        retire_host(std::move(session), true);
        return std::unexpected(fmt::format("The web-view host did not start: {}", first.error()));
    }
    if (auto checked = protocol::check_hello(*first); !checked) {
        ::kill(m_host->pid, SIGKILL);
        fatal(fmt::format("Cannot start the web-view host {}: {} (a host of another build?)",
            m_launcher.path().string(), checked.error()));
    }
    m_host->greeted = true;
    return {};
}

std::optional<int> GtkBackendImpl::wait_for_host(pid_t pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        // Reaped already (by the loop's child watch, just before it was removed).
        if (got < 0 && errno == ECHILD)
            return 0;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void GtkBackendImpl::host_lost(const std::string& reason, Report report)
{
    if (!m_host)
        return;
    auto session = std::move(m_host);
    LOG.error("The web-view host (pid {}) ended unexpectedly: {}; {} window(s) gone", session->pid, reason,
        session->windows.size());
    auto windows = std::move(session->windows);
    retire_host(std::move(session), true);
    auto tell = [this, windows = std::move(windows)] {
        for (const auto& [label, id] : windows)
            if (m_callbacks.on_window_destroyed)
                m_callbacks.on_window_destroyed(label);
    };
    // The queue drops its tasks when the backend goes, so `this` is alive whenever `tell` runs.
    if (report == Report::Now)
        tell();
    else
        (void)m_queue->post(std::move(tell));
}

void GtkBackendImpl::retire_host_if_idle()
{
    if (m_host && m_host->windows.empty()) {
        LOG.debug("No window left; the web-view host (pid {}) ends", m_host->pid);
        retire_host(std::move(m_host), false);
    }
}

void GtkBackendImpl::retire_host(std::unique_ptr<HostSession> session, bool kill_it)
{
    // Closing its end is the host's word to end; a lost one is killed in case it still runs.
    session->channel->close();
    if (kill_it)
        ::kill(session->pid, SIGKILL);
    for (auto& [id, done] : std::exchange(session->snapshots, {}))
        done(std::unexpected(std::string("the window's host has ended")));
    pid_t pid = session->pid;
    if (m_exiting_hosts.contains(pid))
        return;
    struct Watch {
        GtkBackendImpl* self;
        pid_t pid;
        bool lost;
    };
    guint source = g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid ended, gint status, gpointer data) noexcept {
            auto* watch = static_cast<Watch*>(data);
            watch->self->m_exiting_hosts.erase(watch->pid);
            // How a lost host ended (a signal, a sanitizer's exit) is what explains the loss.
            if (watch->lost)
                LOG.error("The lost web-view host (pid {}) ended: {}", ended, describe_status(status));
            else
                LOG.debug("The web-view host (pid {}) ended: {}", ended, describe_status(status));
        },
        new Watch { this, pid, kill_it }, [](gpointer data) { delete static_cast<Watch*>(data); });
    m_exiting_hosts.emplace(pid, source);
}

void GtkBackendImpl::reap_exiting_hosts() noexcept
{
    if (m_host)
        retire_host(std::move(m_host), false);
    for (auto& [pid, source] : std::exchange(m_exiting_hosts, {})) {
        g_source_remove(source);
        if (!wait_for_host(pid, std::chrono::seconds(2))) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }
}

}
