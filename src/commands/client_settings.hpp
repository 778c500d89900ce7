// The client settings commands of the developer page: read the merged service addresses, store the user override,
// remove every override. Storing and removing end in a restart.
//
// Model: run on the main thread inside the command dispatcher; no state of their own.
#pragma once

#include "platform/shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace bravik_print_helper::commands::client_settings {

// The three addresses as the pages see them; absent when unset.
struct ClientSettings {
    std::optional<std::string> deroz_ozaze_api_url;
    std::optional<std::string> authentication_api_uri;
    std::optional<std::string> update_endpoint_uri;
    bool operator==(const ClientSettings&) const = default;
};

// Compact JSON, members in the order "derozOzazeApiUrl", "authenticationApiUri", "updateEndpointUri"; unset is null.
[[nodiscard]] std::string serialize_client_settings(const ClientSettings& settings);
// The same object as a JSON value (whose own dump orders members by name).
[[nodiscard]] nlohmann::json client_settings_json(const ClientSettings& settings);

// Body of "get_current_client_settings": every settings source read anew. Never fails.
[[nodiscard]] ClientSettings get_current_client_settings(const platform::shell::AppHandle& app);

// Body of "set_current_client_settings". On success the override is stored and a restart has been requested from the
// main thread: the call must stay unanswered. On failure nothing restarts and the error text is the call's answer.
[[nodiscard]] std::expected<void, std::string> set_current_client_settings(const platform::shell::AppHandle& app,
    std::optional<std::string> authentication_api_uri, std::optional<std::string> deroz_ozaze_api_url,
    std::optional<std::string> update_endpoint_uri);

// Body of "reset_current_client_settings"; success and failure as for set_current_client_settings.
[[nodiscard]] std::expected<void, std::string> reset_current_client_settings(const platform::shell::AppHandle& app);

}
