// Model: stateless.
#include "platform/shell/gtk/app_uri.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform::shell::gtk {

namespace {
constexpr std::string_view APP_ORIGIN = "app://localhost";
}

bool is_app_uri(std::string_view uri)
{
    return uri == APP_ORIGIN || (uri.starts_with(APP_ORIGIN) && uri.substr(APP_ORIGIN.size()).starts_with('/'));
}

std::string app_uri_for_route(std::string_view route)
{
    std::string uri(APP_ORIGIN);
    if (!route.starts_with('/'))
        uri += '/';
    uri += route;
    return uri;
}

std::string window_label_script(std::string_view label)
{
    auto literal = nlohmann::json(std::string(label)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return fmt::format("window.__WINDOW_LABEL__ = {};", literal);
}

}
