// Where the backend's HTTP interface is: "localhost" port 33420, plain HTTP. Tests point the application at a server
// of their own by registering a `BackendEndpoint` as managed state; the product never does.
#pragma once

#include "platform/shell/shell.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace bravik_print_helper::helpers::backend_endpoint {

inline constexpr std::uint16_t BACKEND_PORT = 33420;

struct BackendEndpoint {
    std::string base_url;
};

// `path` starts with "/", e.g. "/login".
[[nodiscard]] inline std::string backend_url(const platform::shell::AppHandle& app, std::string_view path)
{
    if (app) {
        if (auto endpoint = platform::shell::get_managed_state<BackendEndpoint>(app))
            return endpoint->base_url + std::string(path);
    }
    return "http://localhost:" + std::to_string(BACKEND_PORT) + std::string(path);
}

}
