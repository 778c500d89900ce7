// Test support: one HTTP(S) server on 127.0.0.1 (cpp-httplib), running on a thread of its own for the life of the
// object, bound before the constructor returns.
//
// Two ways to give it answers: routes that the caller sets on the httplib server (before it starts, or later through
// server() when none of its own are set), or, with no routes, a table of answers filled by answer() that also records
// every request. With `tls` it speaks HTTPS with the given certificate. Handlers run on the server's worker threads.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackServer {
public:
    using Routes = std::function<void(httplib::Server&)>;
    struct Tls {
        std::filesystem::path certificate_file;
        std::filesystem::path key_file;
    };
    struct Answer {
        int status = 200;
        std::string body;
    };

    // Answers from the table; 404 for what it does not hold.
    LoopbackServer();
    // Port 0: any free port.
    explicit LoopbackServer(const Routes& routes, std::optional<Tls> tls = {}, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Answers `method path` with `answer` from now on (table mode).
    void answer(const std::string& method, const std::string& path, Answer answer);
    // "POST /login" for every request so far, in order (table mode).
    [[nodiscard]] std::vector<std::string> requests();

    [[nodiscard]] httplib::Server& server() { return *m_server; }
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] std::string url(std::string_view path) const { return base_url() + std::string(path); }

private:
    void start(std::uint16_t port);

    std::unique_ptr<httplib::Server> m_server;
    std::string m_scheme = "http";
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::pair<std::string, Answer>> m_answers;
};

}
