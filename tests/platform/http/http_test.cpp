// Against real servers on loopback: cpp-httplib for answering servers, raw sockets for misbehaving ones.
#include "platform/http/http.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform::http;
using namespace std::chrono_literals;

namespace {

using RawServer = test_support::RawLoopbackServer;

// An HTTP server with the test's own routes, set after it starts.
class TestServer : public test_support::LoopbackServer {
public:
    // Starts with no routes. Each test adds its handlers through server().
    TestServer() : LoopbackServer(Routes {}) { }
};

// The raw server by name, as the application reaches its backend.
std::string url_of(const RawServer& server, std::string_view path)
{
    // Uses "localhost" rather than a numeric address, so name resolution is part of each request.
    return "http://localhost:" + std::to_string(server.port()) + std::string(path);
}

// The request's real headers (cpp-httplib adds the peer's address and port among them).
std::multimap<std::string, std::string> sent_headers(const httplib::Request& request)
{
    // Drops the address entries cpp-httplib adds, leaving only what the client sent.
    std::multimap<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers)
        if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_"))
            headers.emplace(name, value);
    return headers;
}

}

// Answers with 4xx and 5xx statuses are still returned as responses, not errors. Only the 2xx
// cases count as success.
TEST(Http, StatusAndBodyOfAnswers)
{
    TestServer server;
    // The route takes the status from the path. A 204 sends no content at all.
    server.server().Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        int status = std::stoi(request.matches[1]);
        response.status = status;
        if (status != 204)
            response.set_content(status == 401 ? "Unauthorized" : status == 200 ? "hello\n" : "", "text/plain");
    });
    struct Case {
        int status;
        std::string body;
        bool success;
    };
    for (const Case& c : { Case { 200, "hello\n", true }, Case { 204, "", true }, Case { 401, "Unauthorized", false },
             Case { 500, "", false } }) {
        SCOPED_TRACE(c.status);
        auto result = http_get(server.url("/status/" + std::to_string(c.status)));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(http_status_is_success(result->status), c.success);
        EXPECT_EQ(http_response_text(*result), c.body);
    }
}

namespace {

// Peak resident memory of this process, in bytes.
std::size_t peak_resident_bytes()
{
    // VmHWM is given in kB. Its prefix is 6 characters long, so stoull parses the number after the
    // spaces. The result is 0 when the line is absent.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}

// The server streams 64 KiB chunks, so it never holds a whole body. The client keeps at most
// MAX_RESPONSE_BODY_BYTES. Exactly CAP is kept whole, while CAP + 1 and 256 MiB are cut to CAP.
// The status survives either way, with no body error.
TEST(Http, ABodyOverTheCapIsCutAndTheAnswerKeepsItsStatus)
{
    TestServer server;
    server.server().Get(R"(/bytes/(\d+)/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.status = std::stoi(request.matches[1]);
        auto size = std::stoull(request.matches[2]);
        response.set_content_provider(size, "text/plain", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
            static const std::string chunk(64 * 1024, 'x');
            return sink.write(chunk.data(), std::min(length, chunk.size()));
        });
    });
    struct Case {
        int status;
        std::size_t sent;
        std::size_t kept;
    };
    constexpr std::size_t CAP = MAX_RESPONSE_BODY_BYTES;
    auto peak_before = peak_resident_bytes();
    // 256 << 20 is 268,435,456 bytes.
    for (const Case& c : { Case { 200, CAP, CAP }, Case { 503, CAP + 1, CAP },
             Case { 503, std::size_t(256) << 20, CAP }, Case { 200, std::size_t(256) << 20, CAP } }) {
        SCOPED_TRACE(fmt::format("{} with {} bytes", c.status, c.sent));
        auto result = http_get(server.url(fmt::format("/bytes/{}/{}", c.status, c.sent)));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->body.size(), c.kept);
        EXPECT_FALSE(result->body_error) << result->body_error->text;
    }
    // Whole bodies of 256 MiB kept would raise the peak by at least that much.
    EXPECT_LT(peak_resident_bytes() - peak_before, std::size_t(64) << 20);
}

TEST(Http, RequestsCarryNoHeadersOfOurs)
{
    TestServer server;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::multimap<std::string, std::string>>> seen;
    std::vector<std::string> bodies;
    // Handlers run on server threads, so the shared vectors are guarded.
    auto record = [&](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex);
        seen.emplace_back(request.method, sent_headers(request));
        bodies.push_back(request.body);
    };
    server.server().Post("/login", record);
    server.server().Get("/ping", record);

    ASSERT_TRUE(http_post_empty_body(server.url("/login")));
    ASSERT_TRUE(http_post_empty_body_blocking(server.url("/login"), 5s));
    ASSERT_TRUE(http_get(server.url("/ping")));

    std::string host = "127.0.0.1:" + std::to_string(server.port());
    std::multimap<std::string, std::string> post_headers { { "Host", host }, { "Content-Length", "0" } };
    std::multimap<std::string, std::string> get_headers { { "Host", host } };
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("POST"), post_headers));
    EXPECT_EQ(seen[1], std::make_pair(std::string("POST"), post_headers));
    EXPECT_EQ(seen[2], std::make_pair(std::string("GET"), get_headers));
    EXPECT_EQ(bodies, std::vector<std::string>(3));
}

// Every proxy variable points at an unused port. If any were used, the request would fail instead
// of getting 204.
TEST(Http, ProxySettingsOfTheEnvironmentAreNotUsed)
{
    TestServer server;
    server.server().Get("/ping", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    std::string dead_proxy = "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port());
    for (const char* name : { "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy" })
        ::setenv(name, dead_proxy.c_str(), 1);
    auto result = http_get(server.url("/ping"));
    for (const char* name : { "http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy" })
        ::unsetenv(name);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 204);
}

// The raw body is kept as sent. http_response_text turns each invalid byte and the truncated
// sequence into one replacement character.
TEST(Http, BodyWithInvalidUtf8IsDecodedLossily)
{
    TestServer server;
    server.server().Get("/login-url", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("a\xff"
                             "b\xe2\x82",
            "text/plain");
    });
    auto result = http_get(server.url("/login-url"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body,
        "a\xff"
        "b\xe2\x82");
    EXPECT_EQ(http_response_text(*result),
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD");
}

// The elapsed milliseconds vary between runs, so the message is matched as a pattern.
TEST(Http, RefusedConnectionIsAnErrorNamingHostAndPort)
{
    int port = test_support::unused_loopback_port();
    auto result = http_post_empty_body("http://localhost:" + std::to_string(port) + "/shutdown");
    ASSERT_FALSE(result);
    std::regex expected(
        "Failed to connect to localhost port " + std::to_string(port) + " after [0-9]+ ms: Couldn't connect to server");
    EXPECT_TRUE(std::regex_match(http_error_text(result.error()), expected)) << http_error_text(result.error());
}

// Both the plain and the blocking variants must report the same error for a server that closes
// without answering.
TEST(Http, ServerClosingWithoutAnswerIsAnError)
{
    RawServer server(RawServer::Mode::CloseAfterRequest);
    for (auto result : { http_post_empty_body(url_of(server, "/shutdown")),
             http_post_empty_body_blocking(url_of(server, "/shutdown"), 5s) }) {
        ASSERT_FALSE(result);
        EXPECT_EQ(http_error_text(result.error()), "Empty reply from server");
    }
}

// With a 1 s limit, failing must take at least 1 s and, here, under 4 s.
TEST(Http, SilentServerRunsIntoTheTimeLimit)
{
    RawServer server(RawServer::Mode::Silent);
    auto started = std::chrono::steady_clock::now();
    auto result = http_post_empty_body_blocking(url_of(server, "/shutdown"), 1s);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_NE(http_error_text(result.error()).find("timed out"), std::string::npos) << http_error_text(result.error());
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 4s);
}

TEST(Http, AnswerToTheBlockingPostIsAResponse)
{
    TestServer server;
    server.server().Post(
        "/shutdown", [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
    auto result = http_post_empty_body_blocking(server.url("/shutdown"), 5s);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(http_status_text(result->status), "500 Internal Server Error");
}

// The header promises 100 bytes but only 3 arrive, so the response keeps its 500 status. Reading
// the text fails naming 97 remaining (100 − 3).
TEST(Http, BodyBreakingOffAfterTheStatusIsAResponseWithABodyError)
{
    RawServer server(
        RawServer::Mode::SendThenClose, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nabc");
    auto result = http_post_empty_body(url_of(server, "/login"));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 500);
    auto text = http_response_text(*result);
    ASSERT_FALSE(text);
    EXPECT_NE(http_error_text(text.error()).find("97 bytes remaining"), std::string::npos)
        << http_error_text(text.error());
}

// The three POSTs and the GET must share one peer port, meaning one connection. After the refused
// request, only the number of requests is checked, not the port.
TEST(Http, KeptClientReusesItsConnection)
{
    TestServer server;
    std::mutex mutex;
    std::vector<int> peer_ports;
    auto record = [&](const httplib::Request& request, httplib::Response&) {
        std::lock_guard lock(mutex);
        peer_ports.push_back(request.remote_port);
    };
    server.server().Post("/reconnect", record);
    server.server().Get("/ping", record);

    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        auto result = client.post_empty_body(server.url("/reconnect"));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, 200);
    }
    ASSERT_TRUE(client.get(server.url("/ping")));
    EXPECT_FALSE(client.post_empty_body(
        "http://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/reconnect"));
    ASSERT_TRUE(client.post_empty_body(server.url("/reconnect")));

    ASSERT_EQ(peer_ports.size(), 5u);
    EXPECT_EQ(std::set<int>(peer_ports.begin(), peer_ports.begin() + 4).size(), 1u) << "a new connection per request";
}

// Unassigned codes such as 418 and 599 get "<unknown status code>" after the number.
TEST(Http, StatusTextHasTheRegisteredReasonPhrase)
{
    const std::pair<int, const char*> cases[] = {
        { 200, "200 OK" },
        { 204, "204 No Content" },
        { 401, "401 Unauthorized" },
        { 404, "404 Not Found" },
        { 413, "413 Content Too Large" },
        { 418, "418 <unknown status code>" },
        { 500, "500 Internal Server Error" },
        { 503, "503 Service Unavailable" },
        { 599, "599 <unknown status code>" },
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(http_status_text(status), text);
}

// The first call succeeds. The second fails with a non-empty message.
TEST(Http, TlsProviderInstallsOnce)
{
    EXPECT_TRUE(install_default_tls_crypto_provider());
    auto second = install_default_tls_crypto_provider();
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
}
