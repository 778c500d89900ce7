// Addresses of the app scheme and the scripts given to every page (label, channel). Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::shell::gtk {

// "app://localhost" itself or anything under "app://localhost/".
[[nodiscard]] bool is_app_uri(std::string_view uri);
// The address a route opens: "" and "/" give "app://localhost/", "/update" gives "app://localhost/update".
[[nodiscard]] std::string app_uri_for_route(std::string_view route);
// The document-start script that names the window to its page (the label as a JSON string literal).
[[nodiscard]] std::string window_label_script(std::string_view label);

// The channel lives in a script world of its own, entered only from the top frame: the page's world gets
// `window.webkit.messageHandlers.ipc.postMessage(text)` from the bridge script, which hands each call to the
// channel-world script through window events and its answer back. Frames other than the top one get neither script,
// so nothing in them reaches the channel.
inline constexpr const char* CHANNEL_WORLD = "shell-channel";
// Both scripts are injected at document start, the bridge in the page's world, the other in `CHANNEL_WORLD`.
[[nodiscard]] std::string_view channel_bridge_script();
[[nodiscard]] std::string_view channel_world_script();
// The user-script allow list: pages of the app origin only.
[[nodiscard]] const char* const* app_origin_patterns();

}
