// Test support: an HTTP server on 127.0.0.1 (cpp-httplib) running on a thread of its own for the life of the object.
// Routes are set up by the caller before the server starts; handlers run on the server's worker threads.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>

namespace test_support {

class HttpLoopbackServer {
public:
    // Port 0: any free port.
    explicit HttpLoopbackServer(const std::function<void(httplib::Server&)>& routes, std::uint16_t port = 0)
    {
        routes(m_server);
        // Connections of one client are kept, so a client that reuses its connection can be seen doing so. An idle
        // kept connection holds the destructor up to the time-out, so keep that short.
        m_server.set_keep_alive_max_count(100000);
        m_server.set_keep_alive_timeout(2);
        if (port == 0) {
            int bound = m_server.bind_to_any_port("127.0.0.1");
            if (bound <= 0)
                throw std::runtime_error("cannot bind 127.0.0.1");
            m_port = static_cast<std::uint16_t>(bound);
        } else {
            if (!m_server.bind_to_port("127.0.0.1", port))
                throw std::runtime_error("cannot bind 127.0.0.1");
            m_port = port;
        }
        // Bound and listening already: connections made before the thread runs wait in the backlog.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() is ignored until the loop runs.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpLoopbackServer()
    {
        m_server.stop();
        m_thread.join();
    }
    HttpLoopbackServer(const HttpLoopbackServer&) = delete;
    HttpLoopbackServer& operator=(const HttpLoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    httplib::Server m_server;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}
