// Test support: a TCP server on 127.0.0.1 for the cases an HTTP library cannot play: a peer that takes the request and
// closes without answering, one that never answers, and one that sends fixed bytes (anything, not only HTTP) and
// closes.
//
// Model: one thread accepts and reads; the owner reads what arrived through a lock. Every connection stays open until
// it is closed by the mode or the server is destroyed, which stops the thread and closes everything.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A port on which nothing listens right now (bound once and released).
[[nodiscard]] std::uint16_t unused_loopback_port();

class RawLoopbackServer {
public:
    enum class Mode { CloseAfterRequest, Silent, SendThenClose };

    // `reply` is what SendThenClose sends.
    explicit RawLoopbackServer(Mode mode, std::string reply = {});
    ~RawLoopbackServer();
    RawLoopbackServer(const RawLoopbackServer&) = delete;
    RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // The request heads received so far (through the empty line).
    [[nodiscard]] std::vector<std::string> requests();

private:
    void serve();

    Mode m_mode;
    std::string m_reply;
    int m_listen_fd = -1;
    int m_wake_fd = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}
