/*
 * Implements the sign-in commands against the backend that `backend_url` addresses. login and
 * logout POST an empty body, and get_login_url GETs the URL as text. Failed statuses share
 * `failed_with_body`, which turns the response body into the error text. Local sign-in state has
 * two parts: the logged_in flag, read under the model's lock, and the "bravik.prefs" marker, whose
 * absence means the first login has not yet been handled.
 */
#include "src/commands/auth.hpp"

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "src/helpers/backend_endpoint.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bravik_print_helper::commands::auth {

namespace http = platform::http;
using helpers::backend_endpoint::backend_url;

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::commands::auth" };

// If the directory cannot be resolved, the result is the relative path "bravik.prefs", resolved
// against the working directory.
std::filesystem::path marker_path(const platform::shell::AppHandle& app)
{
    // Start-up does not complete without a configuration directory, so it resolves here.
    return platform::shell::resolve_app_config_dir(app).value_or(std::filesystem::path()) / "bravik.prefs";
}

bool marker_present(const std::filesystem::path& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The failure branch shared by "login" and "get_login_url": the body text as the error.
std::unexpected<std::string> failed_with_body(const http::HttpResponse& response)
{
    // The error is the body text; only when the body cannot be read does the error become the
    // reading error.
    LOG.info("Request failed with status code {}.", http::http_status_text(response.status));
    auto body = http::http_response_text(response);
    if (!body)
        return std::unexpected(http::http_error_text(body.error()));
    LOG.info("An error occurred: {}", *body);
    return std::unexpected(*body);
}

}

std::expected<std::string, std::string> login(const platform::shell::AppHandle& app)
{
    // An unreachable server gives the transport error text. Any success status gives "Success",
    // whatever the body holds.
    auto result = http::http_post_empty_body(backend_url(app, "/login"));
    LOG.info("called api");
    if (!result) {
        auto error = http::http_error_text(result.error());
        LOG.info("Could not log in, unable to reach server. Error occurred: {}", error);
        return std::unexpected(error);
    }
    if (http::http_status_is_success(result->status)) {
        LOG.info("log in result: {}", http::http_status_text(result->status));
        return std::string("Success");
    }
    return failed_with_body(*result);
}

void logout(const platform::shell::AppHandle& app)
{
    // The outcome is only logged; the caller always treats logout as done.
    auto result = http::http_post_empty_body(backend_url(app, "/logout"));
    if (result)
        LOG.info("logout result: {}", http::http_status_text(result->status));
    else
        LOG.info("could not log out {}", http::http_error_text(result.error()));
}

std::expected<std::string, std::string> get_login_url(const platform::shell::AppHandle& app)
{
    LOG.info("Fetching login url");
    auto result = http::http_get(backend_url(app, "/login-url"));
    if (!result) {
        auto error = http::http_error_text(result.error());
        LOG.info("Unable to reach server; error occurred: {}", error);
        return std::unexpected(error);
    }
    // A non-success status yields the body as the error before the status is logged as a
    // retrieval.
    if (!http::http_status_is_success(result->status))
        return failed_with_body(*result);
    LOG.info("login url retrival status: {}", http::http_status_text(result->status));
    auto body = http::http_response_text(*result);
    if (!body)
        return std::unexpected(http::http_error_text(body.error()));
    return *body;
}

AuthStatus get_auth_state(models::auth_state::AuthenticationState& state, const platform::shell::AppHandle& app)
{
    // Only the flag is copied out under the lock, so the lock is released before the marker file
    // is read.
    bool logged_in = state.with_lock([](auto& flags) { return flags.logged_in; });
    // is_initial_login stays true until maybe_handle_first_login creates the marker.
    return AuthStatus { logged_in, !marker_present(marker_path(app)) };
}

void maybe_handle_first_login(const platform::shell::AppHandle& app)
{
    // Idempotent: a present marker returns at once. Once the marker exists, get_auth_state reports
    // is_initial_login false and app_setup stops opening the main window.
    auto path = marker_path(app);
    if (marker_present(path))
        return;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOG.error("Failed to create bravik.prefs: {}", std::strerror(errno));
        return;
    }
    std::printf("Created bravik.prefs\n");
    std::fflush(stdout);
    ::close(fd);
}

std::string serialize_auth_status(bool logged_in, bool is_initial_login)
{
    // Doubled braces are literal braces and fmt prints bools as words, so true and false give
    // {"loggedIn":true,"isInitialLogin":false}.
    return fmt::format(R"({{"loggedIn":{},"isInitialLogin":{}}})", logged_in, is_initial_login);
}

}
