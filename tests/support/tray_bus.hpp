// Test support: reads an application's exported status item over the session bus, the way an indicator host does
// (com.canonical.dbusmenu for the menu, org.kde.StatusNotifierItem for the icon), from a connection of its own.
//
// Model: one private, synchronous bus connection per object, used by one thread. Every call is bounded (2 s).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct TrayMenuItem {
    int id = 0;
    std::string label;
    std::string type = "standard";
    bool enabled = true;
    std::string toggle_type;
    int toggle_state = -1;
};

// Labels of the items, "---" for a separator.
[[nodiscard]] std::vector<std::string> labels_of(const std::vector<TrayMenuItem>& items);

class TrayBusClient {
public:
    TrayBusClient();
    ~TrayBusClient();
    TrayBusClient(const TrayBusClient&) = delete;
    TrayBusClient& operator=(const TrayBusClient&) = delete;

    [[nodiscard]] bool connected() const { return m_connection != nullptr; }
    [[nodiscard]] const std::string& last_error() const { return m_last_error; }

    // The unique names (":1.N") whose connection belongs to process `pid`.
    [[nodiscard]] std::vector<std::string> unique_names_of(pid_t pid);
    // The top-level items of the menu at `object_path` + "/Menu"; nullopt when the call failed.
    [[nodiscard]] std::optional<std::vector<TrayMenuItem>> layout(
        const std::string& bus_name, const std::string& object_path);
    // Clicks the menu item `item_id` as a host does (dbusmenu Event "clicked"); false when the call failed.
    bool click(const std::string& bus_name, const std::string& object_path, int item_id);
    // The item's IconName property (an absolute PNG path for our items); nullopt when the call failed.
    [[nodiscard]] std::optional<std::string> icon_name(const std::string& bus_name, const std::string& object_path);

private:
    GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
        GVariant* args);

    GDBusConnection* m_connection = nullptr;
    std::string m_last_error;
};

}
