// Internals of the GTK backend, shared by its source files (loop and lifecycle, tray, windows).
//
// Model: one `GtkBackendImpl` per application, used on the main thread except `post`/`is_main_thread`. It owns every
// status item (`TrayEntry`) in a map keyed by id; signal handlers get a pointer to the entry they belong to and the
// entry disconnects them before it goes. Windows live in the web-view module (webview_module.hpp): the backend loads
// it for the first window, owns the `WebViews` it makes while any window exists, and lets go of it, with the web
// context and its processes, once the last window is gone. Menu clicks and page messages reach the core through
// `m_callbacks`, which is cleared before teardown so nothing calls out of a dying backend.
#pragma once

#include "platform/shell/gtk/gobject_ref.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/main_queue.hpp"
#include "platform/shell/gtk/webview_loader.hpp"
#include "platform/shell/gtk/webview_module.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace platform::shell::gtk {

struct TrayEntry {
    std::string id;
    std::string indicator_id;
    GObjectRef<AppIndicator> indicator;
    GObjectRef<GtkWidget> menu;
    std::filesystem::path icon_path;
    IconIsTemplate icon_is_template = IconIsTemplate::No;

    TrayEntry() = default;
    TrayEntry(const TrayEntry&) = delete;
    TrayEntry& operator=(const TrayEntry&) = delete;
    ~TrayEntry();
};

class GtkBackendImpl final : public GtkBackend, private WebViewHost {
public:
    explicit GtkBackendImpl(GtkBackendOptions options);
    ~GtkBackendImpl() override;

    void set_callbacks(BackendCallbacks callbacks) override { m_callbacks = std::move(callbacks); }
    void run(std::function<void()> on_ready) override;
    void quit() override;
    [[nodiscard]] bool post(std::function<void()> task) override { return m_queue->post(std::move(task)); }
    [[nodiscard]] bool is_main_thread() const override { return m_queue->is_main_thread(); }

    void set_activation_policy(ActivationPolicy policy) override { m_policy = policy; }
    void set_default_window_icon(const Image& icon) override;

    [[nodiscard]] std::expected<void, std::string> validate_menu_item(const MenuItem& item) override;
    [[nodiscard]] std::expected<void, std::string> create_tray(const TraySpec& spec) override;
    [[nodiscard]] std::expected<void, std::string> set_tray_menu(const std::string& tray_id, const Menu& menu) override;
    [[nodiscard]] std::expected<void, std::string> set_tray_icon(
        const std::string& tray_id, const Image& icon, IconIsTemplate is_template) override;

    [[nodiscard]] std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    [[nodiscard]] std::expected<void, std::string> unminimize_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> show_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> focus_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> destroy_window(const std::string& label) override;
    void evaluate_script(const std::string& label, const std::string& script) override;

    [[nodiscard]] ActivationPolicy activation_policy() const override { return m_policy; }
    [[nodiscard]] std::optional<TrayExport> tray_export(const std::string& tray_id) const override;
    [[nodiscard]] std::filesystem::path runtime_dir() const override { return m_runtime_dir; }

    // Signal entry points (main thread).
    void menu_item_activated(const std::string& tray_id, const std::string& item_id);

private:
    // WebViewHost, for the module.
    [[nodiscard]] std::shared_ptr<TaskPoster> poster() override { return m_queue; }
    [[nodiscard]] const BackendCallbacks& callbacks() const override { return m_callbacks; }
    void window_destroyed(const std::string& label) override;
    [[nodiscard]] LogFunction log_function() const override;
    [[nodiscard]] platform::log::Level log_level() const override;

    [[nodiscard]] std::expected<GObjectRef<GtkWidget>, std::string> build_gtk_menu(
        const std::string& tray_id, const Menu& menu);
    [[nodiscard]] std::expected<std::filesystem::path, std::string> write_icon_file(
        const std::string& tray_id, const Image& icon);
    [[nodiscard]] std::expected<void, std::string> ensure_runtime_dir();
    [[nodiscard]] WebViews& web_views();
    [[nodiscard]] std::expected<void, std::string> window_not_found(const std::string& label) const;
    void release_web_views_when_idle();
    void teardown_trays() noexcept;

    GtkBackendOptions m_options;
    BackendCallbacks m_callbacks;
    std::shared_ptr<MainQueue> m_queue = MainQueue::create();
    GMainLoop* m_loop = nullptr;
    bool m_quit_requested = false;
    bool m_has_run = false;
    std::function<void()> m_on_ready;
    guint m_ready_source = 0;

    ActivationPolicy m_policy = ActivationPolicy::Regular;
    GObjectRef<GdkPixbuf> m_default_icon;
    WebViewModule m_module;
    std::unique_ptr<WebViews> m_views;
    bool m_release_posted = false;
    std::map<std::string, std::unique_ptr<TrayEntry>> m_trays;
    bool m_first_tray_made = false;
    std::filesystem::path m_runtime_dir;
    std::uint64_t m_icon_serial = 0;
};

}
