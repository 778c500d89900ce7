// HTTP client over libcurl.
//
// Model: every call blocks its thread until the request is complete (status, headers and the whole body) or has
// failed; a body is kept up to `MAX_RESPONSE_BODY_BYTES`, the rest is read and dropped, so an answer of any size counts
// with its status and costs no more memory than the cap; callers that must not block run it as a task on the async
// runtime. `http_get` and the `http_post_*` functions make a client of their own for each request; an `HttpClient`
// keeps its connection between requests and is used by one thread at a time. Requests carry no headers of ours: no
// Accept, no User-Agent, no Content-Type; POST bodies are empty with Content-Length 0. Host names are resolved by the
// system, redirects are not followed, and no proxy is used: the peers of this client are on this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

constexpr std::chrono::milliseconds NO_TIME_LIMIT { 0 };
constexpr std::size_t MAX_RESPONSE_BODY_BYTES = std::size_t(1) << 20;
constexpr std::chrono::milliseconds DEFAULT_BLOCKING_TIME_LIMIT { 30'000 };

// A request that got no answer: no connection, the connection closed before a status line, a time-out.
struct HttpError {
    std::string text;
};

struct HttpResponse {
    int status = 0;
    // The first `MAX_RESPONSE_BODY_BYTES` of the body.
    std::string body;
    // Set when the status and headers arrived but the body broke off; `body` then holds what came.
    std::optional<HttpError> body_error;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Initialises libcurl and its TLS backend for the process, once, before any other thread runs requests. A second
// call fails.
[[nodiscard]] std::expected<void, std::string> install_default_tls_crypto_provider();

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    [[nodiscard]] HttpResult get(std::string_view url, std::chrono::milliseconds time_limit = NO_TIME_LIMIT);
    [[nodiscard]] HttpResult post_empty_body(
        std::string_view url, std::chrono::milliseconds time_limit = NO_TIME_LIMIT);

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

// One request each, with a client of its own and no time limit.
[[nodiscard]] HttpResult http_get(std::string_view url);
[[nodiscard]] HttpResult http_post_empty_body(std::string_view url);
// The same POST bounded by `time_limit` in all (connection, request and answer).
[[nodiscard]] HttpResult http_post_empty_body_blocking(
    std::string_view url, std::chrono::milliseconds time_limit = DEFAULT_BLOCKING_TIME_LIMIT);

[[nodiscard]] bool http_status_is_success(int status);
// The body decoded as UTF-8, every invalid sequence replaced by U+FFFD; the error when the body broke off.
[[nodiscard]] std::expected<std::string, HttpError> http_response_text(const HttpResponse& response);
// "404 Not Found"; "599 <unknown status code>" for a code without a registered reason phrase.
[[nodiscard]] std::string http_status_text(int status);
// The client's description of the failure, e.g. "Failed to connect to localhost port 33420 after 0 ms: Couldn't
// connect to server".
[[nodiscard]] std::string http_error_text(const HttpError& error);

}
