/*
 * Reads an application's status item over the session bus through a connection of its own. Every
 * query goes through call, which returns an owned reply or null and stores the failure text in
 * m_last_error. unique_names_of asks the bus daemon for every name and keeps the unique ones owned
 * by the given process. layout, click and icon_name address an item's object path or its /Menu
 * child. Replies are held in the Variant alias, so each reference is dropped on every return path.
 */
#include "tests/support/tray_bus.hpp"

#include <memory>

namespace test_support {

namespace {

// The deleter accepts null because call returns null on failure.
struct VariantUnref {
    void operator()(GVariant* variant) const
    {
        if (variant)
            g_variant_unref(variant);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

}

std::vector<std::string> labels_of(const std::vector<TrayMenuItem>& items)
{
    std::vector<std::string> labels;
    for (auto const& item : items)
        labels.push_back(item.type == "separator" ? "---" : item.label);
    return labels;
}

TrayBusClient::TrayBusClient()
{
    // When no session bus address resolves, m_connection stays null and connected() reports false.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address)
        return;
    // The flags make the connection authenticate and register with the bus, so it gets its own
    // unique name. A failure is not recorded and leaves m_connection null.
    m_connection = g_dbus_connection_new_for_address_sync(address,
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
}

TrayBusClient::~TrayBusClient()
{
    if (m_connection)
        g_object_unref(m_connection);
}

GVariant* TrayBusClient::call(
    const std::string& bus_name, const std::string& path, const char* interface, const char* method, GVariant* args)
{
    if (!m_connection) {
        // Values from g_variant_new are floating. Sinking then unreffing frees args, which the
        // call would otherwise have consumed.
        if (args)
            g_variant_unref(g_variant_ref_sink(args));
        m_last_error = "no session bus";
        return nullptr;
    }
    GError* error = nullptr;
    // This blocks for up to 2000 ms and consumes a floating args. When error is set, reply is
    // null.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, bus_name.c_str(), path.c_str(), interface, method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (error) {
        m_last_error = error->message;
        g_error_free(error);
    }
    return reply;
}

std::vector<std::string> TrayBusClient::unique_names_of(pid_t pid)
{
    std::vector<std::string> names;
    Variant listed(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr));
    if (!listed)
        return names;
    // ListNames replies with (as), so child 0 is the string array.
    Variant array(g_variant_get_child_value(listed.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(array.get()); ++i) {
        Variant entry(g_variant_get_child_value(array.get(), i));
        std::string name = g_variant_get_string(entry.get(), nullptr);
        // Well-known names are skipped. Only unique names are resolved to a process, at one bus
        // round trip each.
        if (!name.starts_with(":"))
            continue;
        Variant owner(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str())));
        guint32 owner_pid = 0;
        // A name that left the bus between the two calls yields a null reply and is skipped.
        if (owner) {
            g_variant_get(owner.get(), "(u)", &owner_pid);
            if (owner_pid == static_cast<guint32>(pid))
                names.push_back(name);
        }
    }
    return names;
}

std::optional<std::vector<TrayMenuItem>> TrayBusClient::layout(
    const std::string& bus_name, const std::string& object_path)
{
    // Parent 0 is the root, depth -1 asks for the whole tree, and an empty list asks for every
    // property. Only the root's direct children are read below.
    Variant reply(call(bus_name, object_path + "/Menu", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    if (!reply)
        return std::nullopt;
    std::vector<TrayMenuItem> items;
    // The reply is (u(ia{sv}av)). Child 1 is the root, and the root's child 2 is the array of
    // boxed children.
    Variant root(g_variant_get_child_value(reply.get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        Variant child(g_variant_get_variant(boxed.get()));
        TrayMenuItem item;
        g_variant_get_child(child.get(), 0, "i", &item.id);
        Variant props(g_variant_get_child_value(child.get(), 1));
        const char* text = nullptr;
        // Each field is assigned only when its property is present, so absent ones keep
        // TrayMenuItem's defaults. The "&s" string is borrowed from props and copied before props
        // is released.
        gboolean flag = TRUE;
        gint32 number = 0;
        if (g_variant_lookup(props.get(), "label", "&s", &text))
            item.label = text;
        if (g_variant_lookup(props.get(), "type", "&s", &text))
            item.type = text;
        if (g_variant_lookup(props.get(), "enabled", "b", &flag))
            item.enabled = flag;
        if (g_variant_lookup(props.get(), "toggle-type", "&s", &text))
            item.toggle_type = text;
        if (g_variant_lookup(props.get(), "toggle-state", "i", &number))
            item.toggle_state = number;
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<std::string> TrayBusClient::icon_name(const std::string& bus_name, const std::string& object_path)
{
    Variant reply(call(bus_name, object_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName")));
    if (!reply)
        return std::nullopt;
    // Properties.Get replies with (v); the inner variant is read as a string.
    Variant boxed(g_variant_get_child_value(reply.get(), 0));
    Variant value(g_variant_get_variant(boxed.get()));
    return std::string(g_variant_get_string(value.get(), nullptr));
}

bool TrayBusClient::click(const std::string& bus_name, const std::string& object_path, int item_id)
{
    // Event takes the item id, the event id, a data variant (here int32 0) and a timestamp of 0.
    Variant reply(call(bus_name, object_path + "/Menu", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", item_id, "clicked", g_variant_new_int32(0), 0u)));
    // Only the call's success is reported; the reply is discarded.
    return static_cast<bool>(reply);
}

}
