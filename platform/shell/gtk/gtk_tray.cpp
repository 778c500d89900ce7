// Status items and their menus.
//
// Model: main thread. Each status item is an AppIndicator with a GtkMenu that the entry owns; a menu is never edited
// in place, a new one replaces it and the old one is destroyed (which frees its click closures). The icon is a PNG
// file in the private runtime directory (private_dir.hpp) under a new name for every change, so the indicator host
// notices; the previous file is removed once the new one is set. A click is handed to the core from the main queue
// rather than from inside dbusmenu's event handling, so the core may replace the very menu that was clicked.
#include "platform/shell/gtk/gtk_backend_impl.hpp"
#include "platform/shell/gtk/png_write.hpp"
#include "platform/shell/gtk/private_dir.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime_dir/runtime_dir.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };

struct MenuClick {
    GtkBackendImpl* backend;
    std::string tray_id;
    std::string item_id;
};

void on_menu_item_activate(GtkMenuItem* widget, gpointer data) noexcept
{
    auto* click = static_cast<MenuClick*>(data);
    // dbusmenu activates disabled items too; a disabled item is text only.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(widget)))
        return;
    platform::log::guarded(
        LOG, [&] { return fmt::format("Menu click on {}", click->item_id); },
        [&] { click->backend->menu_item_activated(click->tray_id, click->item_id); });
}

// Same rule as the indicator library uses for its object path.
std::string clean_id(std::string_view id)
{
    std::string clean(id);
    for (auto& c : clean)
        if (!g_ascii_isalnum(c))
            c = '_';
    return clean;
}

void remove_file_quietly(const std::filesystem::path& path)
{
    if (path.empty())
        return;
    std::error_code error;
    std::filesystem::remove(path, error);
}

}

TrayEntry::~TrayEntry()
{
    // The indicator first, so the host stops showing a menu that is about to go.
    indicator.reset();
    if (menu)
        gtk_widget_destroy(menu.get());
    menu.reset();
}

std::expected<void, std::string> GtkBackendImpl::validate_menu_item(const MenuItem& item)
{
    if (item.kind == MenuItem::Kind::Separator)
        return {};
    if (item.id.empty())
        return std::unexpected(fmt::format("Menu item \"{}\" has an empty id", item.text));
    if (item.text.find('\0') != std::string::npos
        || !g_utf8_validate(item.text.data(), gssize(item.text.size()), nullptr))
        return std::unexpected(fmt::format("Menu item \"{}\" has a text that is not valid UTF-8", item.id));
    return {};
}

std::expected<GObjectRef<GtkWidget>, std::string> GtkBackendImpl::build_gtk_menu(
    const std::string& tray_id, const Menu& menu)
{
    for (const auto& item : menu.items)
        if (auto valid = validate_menu_item(item); !valid)
            return std::unexpected(valid.error());

    auto gtk_menu = GObjectRef<GtkWidget>::adopt(gtk_menu_new());
    for (const auto& item : menu.items) {
        GtkWidget* widget = nullptr;
        switch (item.kind) {
        case MenuItem::Kind::Separator:
            widget = gtk_separator_menu_item_new();
            break;
        case MenuItem::Kind::Plain:
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            break;
        case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            // Before the click handler is connected: setting the mark emits "activate".
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
            break;
        }
        gtk_widget_set_sensitive(widget, item.enabled);
        if (item.kind != MenuItem::Kind::Separator) {
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(on_menu_item_activate), new MenuClick { this, tray_id, item.id },
                [](gpointer data, GClosure*) { delete static_cast<MenuClick*>(data); }, GConnectFlags(0));
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu.get()), widget);
    }
    return gtk_menu;
}

void GtkBackendImpl::menu_item_activated(const std::string& tray_id, const std::string& item_id)
{
    bool queued = m_queue->post([this, tray_id, item_id] {
        if (m_callbacks.on_menu_click)
            m_callbacks.on_menu_click(tray_id, item_id);
    });
    if (!queued)
        LOG.debug("Menu click on {} after the loop ended; dropped", item_id);
}

std::expected<void, std::string> GtkBackendImpl::ensure_runtime_dir()
{
    // Checked on every use: it may go while we run (a cleaner of /tmp or of the runtime directory), and the next icon
    // change must still show.
    if (!m_runtime_dir.empty() && platform::runtime_dir::is_private_directory_of_ours(m_runtime_dir.string()))
        return {};
    std::filesystem::path parent = m_options.runtime_parent;
    if (parent.empty()) {
        auto resolved = platform::runtime_dir::resolve_runtime_dir();
        if (!resolved)
            return std::unexpected(resolved.error());
        parent = *resolved;
    } else {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return std::unexpected(fmt::format("Cannot create {}: {}", parent.string(), error.message()));
    }
    // The single-instance guard resolves the same runtime directory and lets one instance run in it: the name can be
    // fixed, and a crashed run's folder is the next run's.
    auto dir = parent / (m_options.application_id.empty() ? std::string("shell") : clean_id(m_options.application_id));
    if (auto prepared = prepare_private_dir(dir); !prepared)
        return std::unexpected(prepared.error());
    m_runtime_dir = dir;
    return {};
}

std::expected<std::filesystem::path, std::string> GtkBackendImpl::write_icon_file(
    const std::string& tray_id, const Image& icon)
{
    if (auto checked = check_image(icon); !checked)
        return std::unexpected(checked.error());
    if (auto dir = ensure_runtime_dir(); !dir)
        return std::unexpected(dir.error());
    auto path = m_runtime_dir / fmt::format("{}-{}.png", clean_id(tray_id), ++m_icon_serial);
    if (auto written = write_png_file(path, icon); !written)
        return std::unexpected(written.error());
    return path;
}

std::expected<void, std::string> GtkBackendImpl::create_tray(const TraySpec& spec)
{
    if (spec.id.empty())
        return std::unexpected(std::string("A tray needs a non-empty id"));
    if (m_trays.contains(spec.id))
        return std::unexpected(fmt::format("Tray '{}' already exists", spec.id));

    auto menu = build_gtk_menu(spec.id, spec.menu);
    if (!menu)
        return std::unexpected(menu.error());
    auto icon_path = write_icon_file(spec.id, spec.icon);
    if (!icon_path)
        return std::unexpected(icon_path.error());

    auto entry = std::make_unique<TrayEntry>();
    entry->id = spec.id;
    if (m_options.application_id.empty())
        entry->indicator_id = spec.id;
    else if (!m_first_tray_made)
        entry->indicator_id = m_options.application_id;
    else
        entry->indicator_id = fmt::format("{}-{}", m_options.application_id, spec.id);
    entry->indicator = GObjectRef<AppIndicator>::adopt(
        app_indicator_new(entry->indicator_id.c_str(), icon_path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!entry->indicator) {
        remove_file_quietly(*icon_path);
        return std::unexpected(fmt::format("Cannot create the status item for tray '{}'", spec.id));
    }
    entry->icon_path = *icon_path;
    entry->icon_is_template = spec.icon_is_template;
    app_indicator_set_status(entry->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(entry->indicator.get(), GTK_MENU(menu->get()));
    entry->menu = std::move(*menu);
    m_first_tray_made = true;
    m_trays.emplace(spec.id, std::move(entry));
    return {};
}

std::expected<void, std::string> GtkBackendImpl::set_tray_menu(const std::string& tray_id, const Menu& menu)
{
    auto found = m_trays.find(tray_id);
    if (found == m_trays.end())
        return std::unexpected(fmt::format("Tray '{}' not found", tray_id));
    auto gtk_menu = build_gtk_menu(tray_id, menu);
    if (!gtk_menu)
        return std::unexpected(gtk_menu.error());
    auto& entry = *found->second;
    app_indicator_set_menu(entry.indicator.get(), GTK_MENU(gtk_menu->get()));
    auto old_menu = std::exchange(entry.menu, std::move(*gtk_menu));
    if (old_menu)
        gtk_widget_destroy(old_menu.get());
    return {};
}

std::expected<void, std::string> GtkBackendImpl::set_tray_icon(
    const std::string& tray_id, const Image& icon, IconIsTemplate is_template)
{
    auto found = m_trays.find(tray_id);
    if (found == m_trays.end())
        return std::unexpected(fmt::format("Tray '{}' not found", tray_id));
    auto& entry = *found->second;
    auto icon_path = write_icon_file(tray_id, icon);
    if (!icon_path)
        return std::unexpected(icon_path.error());
    app_indicator_set_icon_full(entry.indicator.get(), icon_path->c_str(), entry.indicator_id.c_str());
    remove_file_quietly(std::exchange(entry.icon_path, *icon_path));
    // Linux hosts draw the image as given; the flag is kept for whoever asks.
    entry.icon_is_template = is_template;
    return {};
}

std::optional<TrayExport> GtkBackendImpl::tray_export(const std::string& tray_id) const
{
    auto found = m_trays.find(tray_id);
    if (found == m_trays.end())
        return std::nullopt;
    const auto& entry = *found->second;
    TrayExport result;
    result.indicator_id = entry.indicator_id;
    result.object_path = "/org/ayatana/NotificationItem/" + clean_id(entry.indicator_id);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        if (const char* name = g_dbus_connection_get_unique_name(bus))
            result.bus_name = name;
        g_object_unref(bus);
    }
    result.icon_path = entry.icon_path;
    result.icon_is_template = entry.icon_is_template;
    return result;
}

void GtkBackendImpl::teardown_trays() noexcept
{
    m_trays.clear();
}

}
