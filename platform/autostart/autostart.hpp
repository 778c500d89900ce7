// Launch at login through an XDG autostart entry: "${XDG_CONFIG_HOME:-~/.config}/autostart/<identifier>.desktop".
//
// The entry runs the application's own executable (its absolute path, taken once at registration) with no
// arguments. "Enabled" means that file exists, is an application entry that runs our executable, and is not switched
// off by "Hidden=true" or "X-GNOME-Autostart-enabled=false". Enabling writes the entry atomically (a temporary file
// renamed over it) and creates missing directories; disabling removes it. Every call reads the environment and the
// file anew and keeps nothing between calls, so any thread may call; the application calls from the main thread.
#pragma once

#include <expected>
#include <string>

namespace platform::autostart {

struct AutostartError {
    std::string text;
};

class LaunchAtLogin {
public:
    // `executable` is the program the entry runs, or why it is unknown (then every operation fails with that text).
    LaunchAtLogin(std::string app_name, std::string identifier, std::expected<std::string, std::string> executable);

    [[nodiscard]] const std::string& app_name() const { return m_app_name; }
    [[nodiscard]] const std::string& identifier() const { return m_identifier; }
    [[nodiscard]] const std::expected<std::string, std::string>& executable() const { return m_executable; }

private:
    std::string m_app_name;
    std::string m_identifier;
    std::expected<std::string, std::string> m_executable;
};

// The service for the running executable (/proc/self/exe). Never fails: a path that cannot be read shows up as the
// error of each operation.
[[nodiscard]] LaunchAtLogin register_launch_at_login_service(std::string app_name, std::string identifier);

[[nodiscard]] std::expected<bool, AutostartError> is_launch_at_login_enabled(const LaunchAtLogin& service);
[[nodiscard]] std::expected<void, AutostartError> enable_launch_at_login(const LaunchAtLogin& service);
[[nodiscard]] std::expected<void, AutostartError> disable_launch_at_login(const LaunchAtLogin& service);
[[nodiscard]] std::string launch_at_login_error_text(const AutostartError& error);

// Where the entry lives for the current environment.
[[nodiscard]] std::expected<std::string, AutostartError> autostart_entry_path(const LaunchAtLogin& service);
// The exact file content `enable_launch_at_login` writes.
[[nodiscard]] std::expected<std::string, AutostartError> autostart_entry_content(const LaunchAtLogin& service);

}
