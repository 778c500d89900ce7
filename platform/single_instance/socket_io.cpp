/*
 * Gives the hand-over deadline-bound reads and writes on a socket. read_exact and write_all loop
 * on wait_for, then a non-blocking recv or send, so no call waits past the deadline. wait_for also
 * watches an optional wake descriptor, which lets the listener's stop request cut a read short
 * with IoFailure::Woken. Failures are sorted into TimedOut, Woken, Closed and Error, which the
 * callers turn into their messages.
 */
#include "platform/single_instance/socket_io.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform::single_instance {

namespace {

// Rounded up, so a deadline 0.4 ms away gives 1 ms rather than 0, which would make poll return at
// once; a past deadline gives 0.
int milliseconds_until(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` has `events`, the deadline passes, or `wake_fd` (if any) becomes readable.
std::expected<void, IoError> wait_for(int fd, short events, Clock::time_point deadline, int wake_fd)
{
    for (;;) {
        pollfd fds[2] = { { fd, events, 0 }, { wake_fd, POLLIN, 0 } };
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, milliseconds_until(deadline));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError { IoFailure::Error, fmt::format("poll failed: {}", std::strerror(errno)) });
        }
        // The wake descriptor is checked before readiness, so a stop request wins even when data
        // is also waiting.
        if (wake_fd >= 0 && (fds[1].revents & POLLIN))
            return std::unexpected(IoError { IoFailure::Woken, "stopped" });
        // Any event, POLLHUP and POLLERR included, counts as ready; the recv or send that follows
        // then reports the closure or error.
        if (fds[0].revents != 0)
            return {};
        if (n == 0)
            return std::unexpected(IoError { IoFailure::TimedOut, "timed out" });
    }
}

}

std::expected<std::string, IoError> read_exact(int fd, std::size_t size, Clock::time_point deadline, int wake_fd)
{
    // Allocates the full size up front; serve bounds it through decode_frame_header.
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        if (auto ready = wait_for(fd, POLLIN, deadline, wake_fd); !ready)
            return std::unexpected(ready.error());
        auto n = ::recv(fd, data.data() + done, size - done, MSG_DONTWAIT);
        // Zero while bytes are still missing means the peer shut down; a sender that stops after 5
        // of the 8 header bytes gives "after 5 of 8 bytes".
        if (n == 0)
            return std::unexpected(
                IoError { IoFailure::Closed, fmt::format("the connection closed after {} of {} bytes", done, size) });
        if (n < 0) {
            // Readiness reported by poll may be gone by the time recv runs; the loop waits again.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::unexpected(IoError { IoFailure::Error, fmt::format("read failed: {}", std::strerror(errno)) });
        }
        done += static_cast<std::size_t>(n);
    }
    return data;
}

std::expected<void, IoError> write_all(int fd, std::string_view data, Clock::time_point deadline)
{
    while (!data.empty()) {
        // -1: writes cannot be woken, and only the deadline stops them.
        if (auto ready = wait_for(fd, POLLOUT, deadline, -1); !ready)
            return std::unexpected(ready.error());
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        auto n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (errno == EPIPE || errno == ECONNRESET)
                return std::unexpected(IoError { IoFailure::Closed, "the peer closed the connection" });
            return std::unexpected(IoError { IoFailure::Error, fmt::format("write failed: {}", std::strerror(errno)) });
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}
