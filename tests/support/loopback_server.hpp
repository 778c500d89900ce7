// Test support: a scripted HTTP server on 127.0.0.1 with an ephemeral port, recording every request it receives.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class LoopbackServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Answers `method path` with `answer` from now on.
    void answer(const std::string& method, const std::string& path, Answer answer);
    [[nodiscard]] std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    [[nodiscard]] int port() const { return m_port; }
    // "POST /login" for every request so far, in order.
    [[nodiscard]] std::vector<std::string> requests();

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::pair<std::string, Answer>> m_answers;
};

// A port on which nothing listens (bound, then released).
[[nodiscard]] int unused_port();

}
