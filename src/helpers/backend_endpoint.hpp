// Where the backend's HTTP interface is: "localhost" port 33420, plain HTTP, and how long the quit waits for its
// shutdown request. Tests point the application at a server of their own, and shorten that wait, by registering a
// `BackendEndpoint` as managed state; the product never does.
#pragma once

#include "platform/shell/shell.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bravik_print_helper::helpers::backend_endpoint {

inline constexpr std::uint16_t BACKEND_PORT = 33420;
// A backend that takes the quit's shutdown request and never answers must not keep the application from ending.
inline constexpr std::chrono::milliseconds QUIT_REQUEST_TIME_LIMIT { 10'000 };

struct BackendEndpoint {
    std::string base_url;
    std::chrono::milliseconds quit_request_time_limit = QUIT_REQUEST_TIME_LIMIT;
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

[[nodiscard]] inline std::chrono::milliseconds quit_request_time_limit(const platform::shell::AppHandle& app)
{
    if (app) {
        if (auto endpoint = platform::shell::get_managed_state<BackendEndpoint>(app))
            return endpoint->quit_request_time_limit;
    }
    return QUIT_REQUEST_TIME_LIMIT;
}

}
