// Loop, main-thread queue and lifecycle of the GTK backend.
//
// Model: `make_gtk_backend` initialises GTK on the calling thread; `run` runs a GMainLoop on the default context of
// that thread and `on_ready` from a high-priority idle once the loop spins. When the loop ends the queue is ended
// (later posts return false) and the runtime directory removed. The destructor clears the callbacks, then lets the
// web-view host go (with the windows) and reaps it, then destroys the status items and the runtime directory, in
// that order.
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/png_write.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <system_error>

namespace platform::shell::gtk {

namespace {
constexpr platform::log::Target LOG { "platform::shell::gtk" };
}

std::expected<std::unique_ptr<GtkBackend>, std::string> make_gtk_backend(GtkBackendOptions options)
{
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        return std::unexpected(fmt::format("Cannot open a display for GTK (DISPLAY={}, WAYLAND_DISPLAY={})",
            display ? display : "unset", wayland ? wayland : "unset"));
    }
    return std::unique_ptr<GtkBackend>(new GtkBackendImpl(std::move(options)));
}

GtkBackendImpl::GtkBackendImpl(GtkBackendOptions options)
    : m_options(std::move(options))
    , m_launcher(m_options.webview_host)
{
    m_queue->set_main_thread(std::this_thread::get_id());
}

GtkBackendImpl::~GtkBackendImpl()
{
    m_callbacks = {};
    m_queue->end();
    if (m_ready_source != 0)
        g_source_remove(std::exchange(m_ready_source, 0));
    // Windows first (the host ends with them), then the status items.
    reap_exiting_hosts();
    teardown_trays();
    m_default_icon.reset();
    if (m_loop)
        g_main_loop_unref(std::exchange(m_loop, nullptr));
    remove_runtime_dir();
}

void GtkBackendImpl::remove_runtime_dir() noexcept
{
    if (m_runtime_dir.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(m_runtime_dir, error);
    if (error)
        LOG.warn("Cannot remove {}: {}", m_runtime_dir.string(), error.message());
    m_runtime_dir.clear();
}

void GtkBackendImpl::run(std::function<void()> on_ready)
{
    if (m_has_run) {
        LOG.error("The GTK backend's loop has already run; it runs once");
        return;
    }
    m_has_run = true;
    if (!m_queue->is_main_thread())
        LOG.warn("The GTK backend runs its loop on another thread than the one that initialised GTK");
    m_queue->set_main_thread(std::this_thread::get_id());
    if (!m_quit_requested) {
        m_on_ready = std::move(on_ready);
        m_loop = g_main_loop_new(nullptr, FALSE);
        m_ready_source = g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) noexcept -> gboolean {
                auto* self = static_cast<GtkBackendImpl*>(data);
                self->m_ready_source = 0;
                auto ready = std::exchange(self->m_on_ready, {});
                if (ready)
                    platform::log::guarded(LOG, "The ready callback", ready);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_main_loop_run(m_loop);
    }
    if (m_ready_source != 0)
        g_source_remove(std::exchange(m_ready_source, 0));
    m_on_ready = {};
    m_queue->end();
    // The application may end without destroying the backend (tasks still hold it); its image files go with the loop.
    remove_runtime_dir();
}

void GtkBackendImpl::quit()
{
    m_quit_requested = true;
    if (m_loop)
        g_main_loop_quit(m_loop);
}

void GtkBackendImpl::set_default_window_icon(const Image& icon)
{
    if (auto checked = check_image(icon); !checked) {
        LOG.error("Cannot use the default window icon: {}", checked.error());
        return;
    }
    // The pixbuf keeps its own copy of the pixels.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width), int(icon.height), int(icon.width) * 4));
    g_bytes_unref(bytes);
    if (!pixbuf) {
        LOG.error("Cannot use the default window icon: GdkPixbuf refused {}x{} pixels", icon.width, icon.height);
        return;
    }
    // This process's own windows (dialogs) and every web-view host get it.
    gtk_window_set_default_icon(pixbuf.get());
    m_default_icon = std::move(pixbuf);
    m_default_icon_image = icon;
    if (m_host)
        (void)m_host->channel->send(host_protocol::make_frame(
            host_protocol::Kind::Icon, { { "icon_width", icon.width }, { "icon_height", icon.height } }, icon.rgba));
}

}
