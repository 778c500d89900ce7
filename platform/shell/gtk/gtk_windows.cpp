// Windows, as the backend hands them to the web-view module: loading it for the first window, forwarding the
// window operations, and letting go of it after the last window.
//
// Model: main thread. `m_views` exists while any window does (and for a moment after the last one, until the posted
// release runs). The release is posted rather than done in the "destroy" signal that reports the last window: that
// signal runs inside the module, on a widget it is still tearing down. A window made before the release runs keeps
// the web views. A module that cannot be loaded is a broken installation: the process ends with status 101.
#include "platform/shell/gtk/gtk_backend_impl.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };

void forward_module_log(platform::log::Level level, std::string_view target, std::string_view message)
{
    platform::log::detail::dispatch(level, target, message, "", 0);
}

[[noreturn]] void fatal(const std::string& message)
{
    LOG.error("{}", message);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

}

WebViewHost::LogFunction GtkBackendImpl::log_function() const
{
    return forward_module_log;
}

platform::log::Level GtkBackendImpl::log_level() const
{
    return platform::log::detail::g_max_level.load(std::memory_order_acquire);
}

WebViews& GtkBackendImpl::web_views()
{
    if (!m_views) {
        auto factory = m_module.factory();
        if (!factory)
            fatal(factory.error());
        m_views.reset((*factory)(*this));
        if (!m_views)
            fatal("The web-view module could not start");
    }
    return *m_views;
}

std::expected<void, std::string> GtkBackendImpl::create_window(const WindowSpec& spec)
{
    // Checked here, so a window that cannot be made never loads the web-view stack.
    if (spec.label.empty())
        return std::unexpected(std::string("A window needs a non-empty label"));
    if (!(spec.width >= 1 && spec.height >= 1 && spec.width <= 32767 && spec.height <= 32767))
        return std::unexpected(fmt::format("Window size {} x {} is out of range", spec.width, spec.height));
    auto made = web_views().create_window(spec);
    if (!made)
        release_web_views_when_idle();
    return made;
}

std::expected<void, std::string> GtkBackendImpl::window_not_found(const std::string& label) const
{
    return std::unexpected(fmt::format("Window '{}' not found", label));
}

std::expected<void, std::string> GtkBackendImpl::unminimize_window(const std::string& label)
{
    return m_views ? m_views->unminimize_window(label) : window_not_found(label);
}

std::expected<void, std::string> GtkBackendImpl::show_window(const std::string& label)
{
    return m_views ? m_views->show_window(label) : window_not_found(label);
}

std::expected<void, std::string> GtkBackendImpl::focus_window(const std::string& label)
{
    return m_views ? m_views->focus_window(label) : window_not_found(label);
}

std::expected<void, std::string> GtkBackendImpl::destroy_window(const std::string& label)
{
    return m_views ? m_views->destroy_window(label) : window_not_found(label);
}

void GtkBackendImpl::evaluate_script(const std::string& label, const std::string& script)
{
    if (m_views)
        m_views->evaluate_script(label, script);
    else
        LOG.debug("No window '{}' to run a script in", label);
}

void GtkBackendImpl::window_destroyed(const std::string& label)
{
    if (m_callbacks.on_window_destroyed)
        m_callbacks.on_window_destroyed(label);
    release_web_views_when_idle();
}

void GtkBackendImpl::release_web_views_when_idle()
{
    if (!m_views || m_views->window_count() != 0 || m_release_posted)
        return;
    // The queue drops pending tasks when the backend goes, so `this` is alive whenever this runs.
    m_release_posted = m_queue->post([this] {
        m_release_posted = false;
        if (!m_views || m_views->window_count() != 0)
            return;
        m_views.reset();
        // What the web view's heap used goes back to the system rather than waiting in the allocator.
        malloc_trim(0);
        LOG.debug("No window left; the web views are released");
    });
}

}
