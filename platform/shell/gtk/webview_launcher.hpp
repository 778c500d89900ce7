// Finding and starting the web-view host executable (host/main.cpp).
//
// Model: main thread. The executable is opened when the backend is made and every host is started through that
// descriptor: a bundle replaced on disk in between (an installed update) cannot hand this process the host of another
// build. The host gets this process's environment, one end of the channel and a parent-death signal.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace platform::shell::gtk {

// "<directory of the running executable>/../lib/<host file>": the host's place in the bundle and, for programs built
// into the build tree's src/, in the build tree.
[[nodiscard]] std::filesystem::path default_webview_host_path();

class WebViewLauncher {
public:
    // Opens `path` (empty: the default path); a failure is kept and reported by `start`.
    explicit WebViewLauncher(std::filesystem::path path);
    WebViewLauncher(const WebViewLauncher&) = delete;
    WebViewLauncher& operator=(const WebViewLauncher&) = delete;
    ~WebViewLauncher();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Starts a host with `channel_fd` (open in this process, close-on-exec) as its channel; its windows carry
    // `program_name` (GLib's program name: the windows' class, as the desktop groups them). The error says why the
    // executable cannot be run.
    [[nodiscard]] std::expected<pid_t, std::string> start(int channel_fd, const std::string& program_name);

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::string m_open_error;
};

}
