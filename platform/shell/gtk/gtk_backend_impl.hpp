// Internals of the GTK backend, shared by its source files (loop and lifecycle, tray, windows).
//
// Model: one `GtkBackendImpl` per application, used on the main thread except `post`/`is_main_thread`. It owns every
// status item (`TrayEntry`) in a map keyed by id; signal handlers get a pointer to the entry they belong to and the
// entry disconnects them before it goes. Windows live in the web-view host, a process of ours (webview_launcher.hpp,
// host_protocol.hpp): the backend starts one for the first window and keeps its `HostSession` (process, channel, the
// ids of the windows it holds) while any window exists; after the last one it closes the channel, the host ends and
// is reaped from the loop. Menu clicks and page messages reach the core through `m_callbacks`, which is cleared before
// teardown so nothing calls out of a dying backend.
#pragma once

#include "platform/shell/gtk/gobject_ref.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/gtk/host_channel.hpp"
#include "platform/shell/gtk/main_queue.hpp"
#include "platform/shell/gtk/webview_launcher.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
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

// One running web-view host.
struct HostSession {
    pid_t pid = -1;
    std::shared_ptr<HostChannel> channel;
    // Until its hello came, the host may be of another build.
    bool greeted = false;
    // Label -> the window's id; ids are never reused within a backend.
    std::map<std::string, std::uint64_t> windows;
    std::map<std::uint64_t, SnapshotDone> snapshots;

    [[nodiscard]] const std::string* label_of(std::uint64_t window) const;
};

class GtkBackendImpl final : public GtkBackend {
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
    void snapshot_window(const std::string& label, SnapshotDone done) override;

    [[nodiscard]] ActivationPolicy activation_policy() const override { return m_policy; }
    [[nodiscard]] std::optional<TrayExport> tray_export(const std::string& tray_id) const override;
    [[nodiscard]] std::filesystem::path runtime_dir() const override { return m_runtime_dir; }

    // Signal entry points (main thread).
    void menu_item_activated(const std::string& tray_id, const std::string& item_id);

private:
    [[nodiscard]] std::expected<GObjectRef<GtkWidget>, std::string> build_gtk_menu(
        const std::string& tray_id, const Menu& menu);
    [[nodiscard]] std::expected<std::filesystem::path, std::string> write_icon_file(
        const std::string& tray_id, const Image& icon);
    [[nodiscard]] std::expected<void, std::string> ensure_runtime_dir();
    void remove_runtime_dir() noexcept;
    [[nodiscard]] std::expected<void, std::string> window_not_found(const std::string& label) const;
    [[nodiscard]] std::optional<std::uint64_t> window_id(const std::string& label) const;
    // Sends a frame of `kind` for the window `label`; "not found" when no host holds it.
    [[nodiscard]] std::expected<void, std::string> send_to_window(const std::string& label, host_protocol::Kind kind);
    void teardown_trays() noexcept;

    // The host's life (gtk_webview_host.cpp).
    void start_host();
    [[nodiscard]] std::expected<void, std::string> greet_host(std::chrono::steady_clock::time_point deadline);
    void host_frame(host_protocol::Frame frame);
    // The host ended or broke the channel while windows may exist: each is reported destroyed, at once or (when the
    // core is inside a call of ours) from the loop.
    enum class Report { Now, FromLoop };
    void host_lost(const std::string& reason, Report report);
    // Lets go of the host once it holds no window.
    void retire_host_if_idle();
    void retire_host(std::unique_ptr<HostSession> session, bool kill_it);
    void reap_exiting_hosts() noexcept;
    // The host's wait status once it ended within `limit` (it is reaped then).
    [[nodiscard]] static std::optional<int> wait_for_host(pid_t pid, std::chrono::milliseconds limit);

    // Frames from the host (gtk_windows.cpp).
    void host_window_destroyed(std::uint64_t window);
    void host_page_call(const host_protocol::Frame& frame);
    void host_asset_request(const host_protocol::Frame& frame);
    void host_snapshot(host_protocol::Frame frame);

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
    // Handed to every host.
    Image m_default_icon_image;
    WebViewLauncher m_launcher;
    std::unique_ptr<HostSession> m_host;
    std::uint64_t m_next_window = 1;
    std::uint64_t m_next_snapshot = 1;
    // Hosts let go of and not yet reaped: pid -> child watch source.
    std::map<pid_t, guint> m_exiting_hosts;
    std::map<std::string, std::unique_ptr<TrayEntry>> m_trays;
    bool m_first_tray_made = false;
    std::filesystem::path m_runtime_dir;
    std::uint64_t m_icon_serial = 0;
};

}
