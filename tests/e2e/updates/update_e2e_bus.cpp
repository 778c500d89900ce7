/*
 * Reads and clicks a process's exported tray menu over the session bus through one private,
 * synchronous connection opened by the constructor. Every request goes through call, which waits
 * at most 2000 ms and returns a reply the caller owns, or null. unique_names_of asks the bus
 * daemon which unique names belong to a pid. entries reads the top level of that name's dbusmenu
 * layout, and click sends a "clicked" event to one entry. Each reply is held in a Variant, so it
 * is unreffed on every return path.
 */
#include "update_e2e_bus.hpp"

#include <memory>

namespace update_e2e {

namespace {

// Deleter for Variant: drops the one reference the holder owns.
struct VariantUnref {
    void operator()(GVariant* variant) const noexcept
    {
        if (variant)
            g_variant_unref(variant);
    }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

}

TrayMenuClient::TrayMenuClient()
{
    // Resolves the session bus address from the environment; on failure m_connection stays null
    // and connected() reports false.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address)
        return;
    // Opens a connection of its own that the destructor unrefs. The flags make it authenticate as
    // a client and register with the bus daemon, which gives it a unique name and lets it call the
    // daemon's methods. A failure leaves null, since errors are not requested.
    m_connection = g_dbus_connection_new_for_address_sync(address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The address string is freed whether or not the connection was made.
    g_free(address);
}

TrayMenuClient::~TrayMenuClient()
{
    if (m_connection)
        g_object_unref(m_connection);
}

GVariant* TrayMenuClient::call(const std::string& bus_name, const std::string& path, const char* interface, const char* method, GVariant* args)
{
    // Arguments made with g_variant_new are floating; sinking and then unreffing them consumes
    // them, so skipping the call does not leak them.
    if (!m_connection) {
        if (args)
            g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* error = nullptr;
    // Blocks for at most 2000 ms. A failure, a timeout or an error reply all yield null, and the
    // error text is discarded.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, bus_name.c_str(), path.c_str(), interface, method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (error)
        g_error_free(error);
    return reply;
}

std::vector<std::string> TrayMenuClient::unique_names_of(pid_t pid)
{
    std::vector<std::string> names;
    // ListNames replies with (as), so child 0 is the array of names.
    Variant listed(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr));
    if (!listed)
        return names;
    Variant array(g_variant_get_child_value(listed.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(array.get()); ++i) {
        Variant entry(g_variant_get_child_value(array.get(), i));
        std::string name = g_variant_get_string(entry.get(), nullptr);
        // Only unique names begin with ':', so well-known names are skipped. Each remaining name
        // costs one more round trip to the daemon.
        if (!name.starts_with(":"))
            continue;
        Variant owner(call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str())));
        // Stays 0 if the lookup fails, for instance when the connection closed after listing, so
        // that name is not matched.
        guint32 owner_pid = 0;
        if (owner) {
            g_variant_get(owner.get(), "(u)", &owner_pid);
            if (owner_pid == static_cast<guint32>(pid))
                names.push_back(name);
        }
    }
    return names;
}

std::optional<std::vector<MenuEntry>> TrayMenuClient::entries(const std::string& bus_name, const std::string& item_path)
{
    // GetLayout from id 0 with depth -1 and an empty property list (meaning all properties)
    // replies with (u(ia{sv}av)). Child 1 is the root item, and the root's child 2 is its array of
    // boxed children.
    Variant reply(call(bus_name, item_path + "/Menu", "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))));
    if (!reply)
        return std::nullopt;
    std::vector<MenuEntry> entries;
    Variant root(g_variant_get_child_value(reply.get(), 1));
    Variant children(g_variant_get_child_value(root.get(), 2));
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed(g_variant_get_child_value(children.get(), i));
        // Each child is boxed in a variant; unwrapping it gives (ia{sv}av).
        Variant child(g_variant_get_variant(boxed.get()));
        MenuEntry entry;
        g_variant_get_child(child.get(), 0, "i", &entry.id);
        Variant props(g_variant_get_child_value(child.get(), 1));
        const char* text = nullptr;
        // "&s" borrows the string from props, so it is copied into label before props is released.
        // An entry with no label keeps an empty one.
        if (g_variant_lookup(props.get(), "label", "&s", &text))
            entry.label = text;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool TrayMenuClient::click(const std::string& bus_name, const std::string& item_path, int id)
{
    // Event takes (id, event id, data, timestamp); here the data is an int32 0 and the timestamp
    // 0.
    Variant reply(call(bus_name, item_path + "/Menu", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
    // Only confirms that the call was delivered and answered, not what the menu did in response.
    return reply != nullptr;
}

}
