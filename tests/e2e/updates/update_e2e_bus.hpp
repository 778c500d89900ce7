// Test support for the update end-to-end test: reads and clicks an application's exported tray menu over the session
// bus, as an indicator host does (com.canonical.dbusmenu).
//
// Model: one private, synchronous bus connection per object, used by one thread; every call is bounded (2 s).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace update_e2e {

struct MenuEntry {
    int id = 0;
    std::string label;
};

class TrayMenuClient {
public:
    TrayMenuClient();
    ~TrayMenuClient();
    TrayMenuClient(const TrayMenuClient&) = delete;
    TrayMenuClient& operator=(const TrayMenuClient&) = delete;

    [[nodiscard]] bool connected() const { return m_connection != nullptr; }

    // The unique names (":1.N") whose connection belongs to process `pid`.
    [[nodiscard]] std::vector<std::string> unique_names_of(pid_t pid);
    // The top-level entries of the menu at `item_path` + "/Menu"; nullopt when the call failed.
    [[nodiscard]] std::optional<std::vector<MenuEntry>> entries(const std::string& bus_name, const std::string& item_path);
    // Sends the "clicked" event to entry `id`; false when the call failed.
    bool click(const std::string& bus_name, const std::string& item_path, int id);

private:
    GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method, GVariant* args);

    GDBusConnection* m_connection = nullptr;
};

}
