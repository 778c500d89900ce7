#include "tests/support/loopback_server.hpp"

#include <chrono>
#include <stdexcept>

namespace test_support {

LoopbackServer::LoopbackServer() : m_server(std::make_unique<httplib::Server>())
{
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        std::string key = request.method + " " + request.path;
        Answer answer { 404, "" };
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(key);
            for (auto const& [k, a] : m_answers)
                if (k == key)
                    answer = a;
        }
        response.status = answer.status;
        response.set_content(answer.body, "text/plain");
    };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    start(0);
}

LoopbackServer::LoopbackServer(const Routes& routes, std::optional<Tls> tls, std::uint16_t port)
{
    if (tls) {
        m_server = std::make_unique<httplib::SSLServer>(tls->certificate_file.c_str(), tls->key_file.c_str());
        m_scheme = "https";
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    if (!m_server->is_valid())
        throw std::runtime_error("test server could not load its certificate");
    if (routes)
        routes(*m_server);
    // Connections of one client are kept, so a client that reuses its connection can be seen doing so. An idle
    // kept connection holds the destructor up to the time-out, so keep that short.
    m_server->set_keep_alive_max_count(100000);
    m_server->set_keep_alive_timeout(2);
    start(port);
}

void LoopbackServer::start(std::uint16_t port)
{
    if (port == 0) {
        m_port = m_server->bind_to_any_port("127.0.0.1");
        if (m_port <= 0)
            throw std::runtime_error("cannot bind 127.0.0.1");
    } else {
        if (!m_server->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("cannot bind 127.0.0.1");
        m_port = port;
    }
    // Bound and listening already: connections made before the thread runs wait in the backlog.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() is ignored until the loop runs.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer()
{
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string LoopbackServer::base_url() const
{
    return m_scheme + "://127.0.0.1:" + std::to_string(m_port);
}

void LoopbackServer::answer(const std::string& method, const std::string& path, Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.emplace_back(method + " " + path, std::move(answer));
}

std::vector<std::string> LoopbackServer::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

}
