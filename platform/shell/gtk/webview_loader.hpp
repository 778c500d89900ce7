// Finding and loading the web-view module (webview_module.hpp).
//
// Model: main thread. The module's file is opened when the backend is made, without mapping it, and loaded through
// that descriptor on first use: a bundle replaced on disk in between (an installed update) cannot hand this process
// the module of another build. Once loaded, the module stays loaded.
#pragma once

#include "platform/shell/gtk/webview_module.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace platform::shell::gtk {

// "<directory of the running executable>/../lib/<module file>": the module's place in the bundle and, for programs
// built into the build tree's src/, in the build tree.
[[nodiscard]] std::filesystem::path default_webview_module_path();

class WebViewModule {
public:
    // Opens `path` (empty: the default path); a failure is kept and reported by `factory`.
    explicit WebViewModule(std::filesystem::path path);
    WebViewModule(const WebViewModule&) = delete;
    WebViewModule& operator=(const WebViewModule&) = delete;
    ~WebViewModule();

    // Loads the module on the first call; the error names the file and why it cannot be used.
    [[nodiscard]] std::expected<WebViewsFactory, std::string> factory();

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    std::string m_open_error;
    WebViewsFactory m_factory = nullptr;
};

}
