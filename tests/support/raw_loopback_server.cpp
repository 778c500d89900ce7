#include "tests/support/raw_loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

namespace {

// Passing port 0 lets the kernel pick a free port, and getsockname reports the chosen one through
// `bound`.
int listen_on_loopback(std::uint16_t port, std::uint16_t& bound)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("bind on 127.0.0.1 failed");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound = ntohs(address.sin_port);
    return fd;
}

}

std::uint16_t unused_loopback_port()
{
    std::uint16_t port = 0;
    ::close(listen_on_loopback(0, port));
    return port;
}

RawLoopbackServer::RawLoopbackServer(Mode mode, std::string reply) : m_mode(mode), m_reply(std::move(reply))
{
    m_listen_fd = listen_on_loopback(0, m_port);
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { serve(); });
}

RawLoopbackServer::~RawLoopbackServer()
{
    // An eventfd takes an 8-byte write, and any nonzero value makes it readable. Both the accept
    // poll and the head-reading poll watch it, so the thread leaves either loop.
    std::uint64_t one = 1;
    (void)!::write(m_wake_fd, &one, sizeof one);
    m_thread.join();
    ::close(m_wake_fd);
    ::close(m_listen_fd);
}

std::vector<std::string> RawLoopbackServer::requests()
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void RawLoopbackServer::serve()
{
    std::vector<int> open;
    for (;;) {
        pollfd fds[2] { { m_listen_fd, POLLIN, 0 }, { m_wake_fd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The wake is checked before accepting, so shutdown wins even when a connection is also
        // pending.
        if (fds[1].revents)
            break;
        int connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // Read the head, bounded, so a client that never sends one cannot hold the thread.
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd in[2] { { connection, POLLIN, 0 }, { m_wake_fd, POLLIN, 0 } };
            // Each wait is capped at 2000 ms. A timeout, a wake, EOF or a read error ends the head
            // with whatever arrived, and that partial head is still recorded.
            if (::poll(in, 2, 2000) <= 0 || in[1].revents)
                break;
            ssize_t n = ::read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(head);
        }
        if (m_mode == Mode::SendThenClose)
            (void)!::write(connection, m_reply.data(), m_reply.size());
        if (m_mode != Mode::Silent)
            ::close(connection);
        else
            open.push_back(connection);
    }
    for (int fd : open)
        ::close(fd);
}

}
