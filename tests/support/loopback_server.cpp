#include "tests/support/loopback_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

LoopbackServer::LoopbackServer()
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
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer()
{
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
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

int unused_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}
