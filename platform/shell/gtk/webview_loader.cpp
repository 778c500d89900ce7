// Model: see webview_loader.hpp. The dynamic loader keeps the module; the handle is never closed.
#include "platform/shell/gtk/webview_loader.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform::shell::gtk {

std::filesystem::path default_webview_module_path()
{
    std::error_code error;
    // Any error here gives an empty path, which the constructor turns into m_open_error.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    // Two parent_path calls strip the file name and its directory: /opt/app/bin/prog gives
    // /opt/app/lib/ followed by the module file.
    return exe.parent_path().parent_path() / "lib" / BPH_WEBVIEW_MODULE_FILE;
}

WebViewModule::WebViewModule(std::filesystem::path path)
    : m_path(path.empty() ? default_webview_module_path() : std::move(path))
{
    if (m_path.empty()) {
        m_open_error = "the running executable's path is unknown";
        return;
    }
    // Read-only and unmapped; dlopen later reads this same file through /proc/self/fd.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        m_open_error = std::strerror(errno);
}

WebViewModule::~WebViewModule()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<WebViewsFactory, std::string> WebViewModule::factory()
{
    // Only success is cached; after a failure m_factory stays null and the next call tries again.
    if (m_factory)
        return m_factory;
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("Cannot load the web-view module {}: {}", m_path.string(), why));
    };
    if (m_fd < 0)
        return fail(m_open_error);
    // RTLD_NODELETE: WebKit registers GObject types, which outlive any unloading.
    void* handle = ::dlopen(fmt::format("/proc/self/fd/{}", m_fd).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char* why = ::dlerror();
        return fail(why ? why : "unknown dynamic loader error");
    }
    auto* symbol = ::dlsym(handle, WEB_VIEWS_FACTORY);
    if (!symbol)
        return fail(fmt::format("it has no {} (a module of another build?)", WEB_VIEWS_FACTORY));
    m_factory = reinterpret_cast<WebViewsFactory>(symbol);
    ::close(std::exchange(m_fd, -1));
    return m_factory;
}

}
