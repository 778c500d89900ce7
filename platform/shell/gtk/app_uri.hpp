// Addresses of the app scheme and the label script given to every page. Pure functions, any thread.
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

}
