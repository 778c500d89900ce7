/*
 * Implements the guard. acquire checks the identifier, finds the runtime directory and try-locks
 * the lock file. If the lock is held elsewhere, it hands this launch's arguments to the holder and
 * exits. Otherwise it removes any leftover socket, binds, listens and starts the listener thread.
 * The thread and the guard share a Channel through a shared_ptr, so the thread's copy keeps the
 * socket, eventfd and callback alive even after release detaches it. release wakes the thread
 * through the eventfd, waits for it up to LISTENER_STOP_WAIT, and unlinks the socket before
 * closing the lock.
 */
#include "platform/single_instance/single_instance.hpp"

#include "platform/fd/unique_fd.hpp"
#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime_dir/runtime_dir.hpp"
#include "platform/single_instance/hand_over_message.hpp"
#include "platform/single_instance/socket_io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

namespace platform::single_instance {

namespace {

constexpr log::Target LOG { "platform::single_instance" };

// How long release() waits for a listener that is inside the callback before leaving it to finish on its own.
constexpr auto LISTENER_STOP_WAIT = std::chrono::seconds(2);
// Connections the kernel queues while the listener serves one at a time; once the queue is full, a
// connecting launch gets EAGAIN and retries.
constexpr int LISTEN_BACKLOG = 16;
// With this pause, hand_over tries to connect roughly a hundred times a second until its deadline.
constexpr auto CONNECT_RETRY_PAUSE = std::chrono::milliseconds(10);
// Any local process may connect as often as it likes; the log must not grow with it.
constexpr auto REFUSAL_RECORD_INTERVAL = std::chrono::seconds(1);

// Takes errno first: formatting `what` may allocate, and nothing promises that leaves errno alone.
template<typename... Args>
std::string os_error(fmt::format_string<Args...> what, Args&&... args)
{
    int error = errno;
    return fmt::format("{}: {}", fmt::format(what, std::forward<Args>(args)...), std::strerror(error));
}

// Rejects names that would make the socket or lock path leave the runtime directory or be cut
// short: empty, a leading dot, a slash or an embedded NUL. "app" gives "<dir>/app.sock", while
// "../x" is refused.
std::expected<void, std::string> check_identifier(std::string_view identifier)
{
    if (identifier.empty() || identifier.starts_with('.') || identifier.find('/') != std::string_view::npos
        || identifier.find('\0') != std::string_view::npos)
        return std::unexpected(fmt::format("\"{}\" cannot name the single-instance socket", identifier));
    return {};
}

// Each argument in /proc/self/cmdline ends in a NUL, so "prog\0-x\0" splits into "prog" and "-x".
// A last argument without a NUL is still kept, and an empty read gives an empty list.
std::vector<std::string> own_arguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return arguments;
}

// getcwd fails with ERANGE while the buffer is too small, so the buffer doubles from 4096 bytes
// until the path fits; c_str() cuts the result at the terminating NUL.
std::string own_working_directory()
{
    std::string buffer(4096, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return buffer.c_str();
        if (errno != ERANGE)
            return {}; // the directory was removed, or is unreachable: nothing meaningful to send
        buffer.resize(buffer.size() * 2);
    }
}

// The path and its NUL must both fit in sun_path, so a path exactly sizeof(sun_path) bytes long is
// refused.
std::expected<sockaddr_un, std::string> socket_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return std::unexpected(fmt::format("the socket path {} is longer than the {} bytes a local socket allows", path,
            sizeof(address.sun_path) - 1));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Flushes stdio first because _exit skips the exit handlers that would otherwise flush pending
// output.
[[noreturn]] void exit_now(int status)
{
    std::fflush(nullptr);
    ::_exit(status);
}

// BecamePrimary: the holder ended while we were trying, and lock_fd now holds the lock for this
// process.
enum class SecondLaunch { BecamePrimary, Delivered, Failed };

struct SecondLaunchResult {
    SecondLaunch outcome;
    std::string reason;
};

// Hands `frame` to the instance that holds the lock. While trying, the holder may die (then we take the lock) or
// still be between taking the lock and binding (then connecting is retried until the deadline).
SecondLaunchResult hand_over(
    int lock_fd, const sockaddr_un& address, const std::string& frame, Clock::time_point deadline)
{
    // The lock is tried again at the start of every round, before any connection attempt, so a
    // holder that has exited is noticed at once.
    for (;;) {
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0)
            return { SecondLaunch::BecamePrimary, {} };
        if (errno != EWOULDBLOCK && errno != EINTR)
            return { SecondLaunch::Failed, os_error("cannot test the instance lock") };

        // Non-blocking, so connect returns at once, and write_all and read_exact keep to the
        // deadline through poll.
        platform::fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.valid())
            return { SecondLaunch::Failed, os_error("cannot create a socket") };
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            if (auto sent = write_all(socket.get(), frame, deadline); !sent)
                return { SecondLaunch::Failed, fmt::format("sending the hand-over: {}", sent.error().text) };
            // -1 means no wake descriptor: only the deadline ends the wait for the single
            // acknowledgement byte.
            auto ack = read_exact(socket.get(), 1, deadline, -1);
            if (!ack) {
                if (ack.error().kind == IoFailure::TimedOut)
                    return { SecondLaunch::Failed, "the running instance did not acknowledge the hand-over in time" };
                return { SecondLaunch::Failed,
                    fmt::format("the running instance refused the hand-over ({})", ack.error().text) };
            }
            if ((*ack)[0] != HAND_OVER_ACK)
                return { SecondLaunch::Failed, "the running instance answered with an unknown acknowledgement" };
            return { SecondLaunch::Delivered, {} };
        }
        // Refused or missing: not bound yet. Would block: its backlog is full. Both may clear up before the deadline.
        if (errno != ECONNREFUSED && errno != ENOENT && errno != EAGAIN && errno != EINTR)
            return { SecondLaunch::Failed, os_error("cannot connect to the running instance") };
        // Checked after the attempt, so even a deadline that has already passed gets one try at
        // the lock and at connecting.
        if (Clock::now() >= deadline)
            return { SecondLaunch::Failed, "the running instance did not accept a connection in time" };
        std::this_thread::sleep_for(CONNECT_RETRY_PAUSE);
    }
}

// Refused peers (strangers, malformed or silent hand-overs) are recorded at most once per interval. The ones in
// between are counted, and the last of them is recorded with that count once the interval has passed, so a burst
// ends with a record of its latest refusal. Listener thread only.
class RefusalRecords {
public:
    // A refusal inside the interval since the last record only raises the count and replaces the
    // kept message; otherwise it is written at once with the count of skipped ones, which restarts
    // the interval. Refusals at 0 s, 0.2 s and 0.5 s: the first is written, the other two are
    // counted, and the 0.5 s message is kept.
    void refused(std::string message)
    {
        auto now = Clock::now();
        if (m_last && now - *m_last < REFUSAL_RECORD_INTERVAL) {
            ++m_unrecorded;
            m_latest = std::move(message);
            return;
        }
        write(message, std::exchange(m_unrecorded, 0));
        m_latest.clear();
    }

    // When counted refusals wait for their record; nullopt when none wait.
    [[nodiscard]] std::optional<Clock::time_point> due() const
    {
        // Nothing is waiting, so there is no timer and run polls without a timeout.
        if (m_unrecorded == 0)
            return std::nullopt;
        // m_last is always set here, because counting only happens after a first record.
        return *m_last + REFUSAL_RECORD_INTERVAL;
    }

    // Called after every poll in run. Continuing the example, at 1.0 s it writes the 0.5 s message
    // with "1 more". due() being set means the count is at least one, so subtracting one cannot
    // wrap.
    void write_due()
    {
        auto when = due();
        if (!when || Clock::now() < *when)
            return;
        // The latest refusal gets its own record; the count is of the others.
        write(std::exchange(m_latest, {}), std::exchange(m_unrecorded, 0) - 1);
    }

private:
    void write(const std::string& message, std::uint64_t unrecorded)
    {
        // Every record restarts the interval, including one written by write_due.
        m_last = Clock::now();
        if (unrecorded == 0)
            LOG.warn("{}", message);
        else
            LOG.warn("{} ({} more refused peers since the previous record were not recorded)", message, unrecorded);
    }

    // Time of the latest record; empty until the first one.
    std::optional<Clock::time_point> m_last;
    // Refusals counted but not yet written since the last record.
    std::uint64_t m_unrecorded = 0;
    // Message of the most recent counted refusal, later written by write_due.
    std::string m_latest;
};

// What the listener thread shares with the guard. The thread keeps its own reference, so a listener left to finish a
// slow callback never touches freed memory or a reused descriptor.
struct Channel {
    // Bound, listening and non-blocking, so accept4 in run never blocks.
    platform::fd::UniqueFd listen_fd;
    // eventfd written by release; becoming readable means stop.
    platform::fd::UniqueFd wake_fd;
    SecondInstanceCallback callback;
    // Applies to each connection from the moment it is served: header and payload together must
    // arrive within it.
    std::chrono::milliseconds receive_timeout;
    RefusalRecords refusals;

    void run();
    void serve(platform::fd::UniqueFd connection);
};

// Serves connections one at a time until the eventfd is written, poll fails or the socket reports
// an error. The poll timeout is the time until the counted refusals are due, so a burst's last
// refusal is written even if no further peer connects; with nothing due it waits without a limit.
void Channel::run()
{
    ::pthread_setname_np(::pthread_self(), "single-instance");
    for (;;) {
        pollfd fds[2] = { { listen_fd.get(), POLLIN, 0 }, { wake_fd.get(), POLLIN, 0 } };
        int timeout = -1;
        if (auto due = refusals.due()) {
            // Rounded up so the wake-up does not come before the due time; clamped to zero once it
            // has passed.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
            timeout = static_cast<int>(std::max<decltype(left)>(left, 0));
        }
        int ready = ::poll(fds, 2, timeout);
        refusals.write_due();
        if (ready == 0)
            continue;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            LOG.error("The single-instance listener stopped: {}", std::strerror(errno));
            return;
        }
        // A stop request wins over a queued connection, so release is not held up by a waiting
        // peer.
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            LOG.error("The single-instance listener stopped: the socket failed");
            return;
        }
        // No SOCK_NONBLOCK here; reads and writes in socket_io stay non-blocking through
        // MSG_DONTWAIT instead.
        int connection = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // Transient cases: the queued connection went away between poll and accept, or a
            // signal interrupted the call; none of them stops the listener.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            LOG.error("Accepting a hand-over failed: {}", std::strerror(errno));
            // Out of descriptors or memory: pause instead of spinning on a socket that stays readable.
            pollfd wake { wake_fd.get(), POLLIN, 0 };
            // A 100 ms pause that still answers a stop request at once.
            if (::poll(&wake, 1, 100) > 0)
                return;
            continue;
        }
        // Served inline: the next connection is accepted only after this one's callback returns.
        serve(platform::fd::UniqueFd(connection));
    }
}

// Checks the peer's user through SO_PEERCRED, reads the header and then exactly the announced
// payload, decodes it and sends the acknowledgement. It closes the connection and only then runs
// the callback. Any failure before the acknowledgement drops the connection unanswered, which the
// sender reports as a refusal or a timeout.
void Channel::serve(platform::fd::UniqueFd connection)
{
    ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        refusals.refused(fmt::format("Refused a hand-over: cannot identify the peer: {}", std::strerror(errno)));
        return;
    }
    if (peer.uid != ::geteuid()) {
        refusals.refused(
            fmt::format("Refused a hand-over from user {} (process {}): not our user", peer.uid, peer.pid));
        return;
    }

    // One deadline for header and payload together, so a peer sending a byte at a time cannot keep
    // the listener past receive_timeout.
    auto deadline = Clock::now() + receive_timeout;
    // Woken means release asked the listener to stop; that is not the peer's doing and is not
    // recorded.
    auto ignore = [&](const IoError& error) {
        if (error.kind == IoFailure::TimedOut)
            refusals.refused(fmt::format("Ignored a hand-over from process {}: no complete message within {} ms",
                peer.pid, receive_timeout.count()));
        else if (error.kind != IoFailure::Woken)
            refusals.refused(fmt::format("Ignored a malformed hand-over from process {}: {}", peer.pid, error.text));
    };
    // Passing wake_fd lets release cut short a read from a slow peer.
    auto header = read_exact(connection.get(), FRAME_HEADER_SIZE, deadline, wake_fd.get());
    if (!header)
        return ignore(header.error());
    auto payload_size = decode_frame_header(*header);
    if (!payload_size) {
        refusals.refused(
            fmt::format("Ignored a malformed hand-over from process {}: {}", peer.pid, payload_size.error()));
        return;
    }
    // At most MAX_PAYLOAD_SIZE bytes, since decode_frame_header has already checked the length
    // that read_exact allocates.
    auto payload = read_exact(connection.get(), *payload_size, deadline, wake_fd.get());
    if (!payload)
        return ignore(payload.error());
    auto message = decode_hand_over_payload(*payload);
    if (!message) {
        refusals.refused(fmt::format("Ignored a malformed hand-over from process {}: {}", peer.pid, message.error()));
        return;
    }
    // The sender only waits for this byte; a sender that has given up already makes the send fail, which is harmless.
    (void)write_all(connection.get(), std::string_view(&HAND_OVER_ACK, 1), Clock::now() + receive_timeout);
    // Closed before the callback runs, so the second launch can exit without waiting for the
    // callback to finish.
    connection.reset();

    LOG.debug("Hand-over from process {} with {} arguments", peer.pid, message->arguments.size());
    // The arguments and directory are moved into the callback; message is not used after this.
    log::guarded(LOG, "The second-instance callback",
        [&] { callback(std::move(message->arguments), std::move(message->working_directory)); });
}

}

struct SingleInstanceGuard::State {
    std::string socket_path;
    platform::fd::UniqueFd lock_fd;
    // The listener thread holds its own copy, so resetting this one does not end the Channel while
    // the thread runs.
    std::shared_ptr<Channel> channel;
    std::thread listener;
    // Ready once run returns, which lets release wait with a time limit where join alone has none.
    std::future<void> listener_done;
};

SingleInstanceGuard::SingleInstanceGuard(std::unique_ptr<State> state) : m_state(std::move(state)) { }
SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;

// Releases this guard's own lock and socket before taking the other's, so none is kept past the
// assignment; the moved-from guard is left not held.
SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept
{
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    release();
}

bool SingleInstanceGuard::is_held() const
{
    return m_state != nullptr;
}

std::string SingleInstanceGuard::socket_path() const
{
    return m_state ? m_state->socket_path : std::string();
}

void SingleInstanceGuard::release()
{
    if (!m_state)
        return;
    // Moving the state out first makes any later call, including the destructor's after an
    // explicit release, return at once.
    auto state = std::move(m_state);
    if (state->listener.joinable()) {
        // Any write makes the eventfd readable, and both run's poll and a read inside serve watch
        // it.
        std::uint64_t one = 1;
        (void)!::write(state->channel->wake_fd.get(), &one, sizeof(one));
        // A release from inside the callback runs on the listener thread itself, and a thread
        // cannot join itself, so it detaches; the thread then ends when the callback returns and
        // run sees the eventfd.
        bool on_listener = state->listener.get_id() == std::this_thread::get_id();
        if (!on_listener && state->listener_done.wait_for(LISTENER_STOP_WAIT) == std::future_status::ready) {
            state->listener.join();
        } else {
            if (!on_listener)
                LOG.warn(
                    "The single-instance listener is still busy in its callback; it stops when the callback returns");
            state->listener.detach();
        }
    }
    // Only the guard's reference goes; a detached thread's copy keeps the socket, eventfd and
    // callback until it ends.
    state->channel.reset();
    // Unlink before unlocking: once the lock is free the next instance binds the same path.
    if (::unlink(state->socket_path.c_str()) != 0 && errno != ENOENT)
        LOG.warn("Could not remove the single-instance socket {}: {}", state->socket_path, std::strerror(errno));
    // Closing the descriptor drops the flock, so the next launch can take it.
    state->lock_fd.reset();
    LOG.debug("Released the single-instance guard");
}

std::expected<SingleInstanceGuard, std::string> SingleInstanceGuard::acquire(
    std::string_view identifier, SecondInstanceCallback on_second_instance, GuardOptions options)
{
    if (auto valid = check_identifier(identifier); !valid)
        return std::unexpected(valid.error());
    // A runtime_dir given in the options is used as it is; only an empty one is resolved.
    std::string dir = options.runtime_dir;
    if (dir.empty()) {
        auto resolved = platform::runtime_dir::resolve_runtime_dir();
        if (!resolved)
            return std::unexpected(resolved.error());
        dir = std::move(*resolved);
    }

    auto state = std::make_unique<State>();
    state->socket_path = fmt::format("{}/{}.sock", dir, identifier);
    auto lock_path = fmt::format("{}/{}.lock", dir, identifier);
    // Checked before touching the filesystem, so an over-long path fails without creating the lock
    // file.
    auto address = socket_address(state->socket_path);
    if (!address)
        return std::unexpected(address.error());

    // O_NOFOLLOW refuses a symbolic link at the lock path, and 0600 keeps a newly created file to
    // this user.
    state->lock_fd = platform::fd::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!state->lock_fd.valid())
        return std::unexpected(os_error("cannot open the instance lock {}", lock_path));

    // Non-blocking: EWOULDBLOCK means another process holds the lock, and any other error is a
    // failure to report.
    bool primary = ::flock(state->lock_fd.get(), LOCK_EX | LOCK_NB) == 0;
    if (!primary && errno != EWOULDBLOCK)
        return std::unexpected(os_error("cannot lock {}", lock_path));

    if (!primary) {
        // A single deadline covers connecting, sending and the acknowledgement.
        auto deadline = Clock::now() + options.hand_over_timeout;
        SecondLaunchResult result;
        // The frame is built before any connection, so a command line over MAX_PAYLOAD_SIZE fails
        // without contacting the running instance.
        if (auto frame = encode_hand_over({ own_arguments(), own_working_directory() }); frame)
            result = hand_over(state->lock_fd.get(), *address, *frame, deadline);
        else
            result = { SecondLaunch::Failed, frame.error() };

        if (result.outcome != SecondLaunch::BecamePrimary) {
            auto exit_process = options.exit_process ? options.exit_process : exit_now;
            // The running instance keeps the lock, so this launch ends either way: a second running instance is the
            // one outcome worse than a lost focus request.
            if (result.outcome == SecondLaunch::Failed) {
                std::fprintf(stderr, "Another instance is running but could not be reached (%s); exiting.\n",
                    result.reason.c_str());
                // With the default exit_process this does not return; the error below only reaches
                // a caller whose exit_process returns.
                exit_process(0);
                return std::unexpected(fmt::format("could not hand over to the running instance: {}", result.reason));
            }
            exit_process(0);
            return std::unexpected("handed over to the running instance");
        }
    }

    // We hold the lock: whatever socket is at the path was left by an instance that has ended.
    struct stat st { };
    // lstat, so a symbolic link or any other leftover entry at the path is also found and removed;
    // bind fails with EADDRINUSE while anything exists there.
    if (::lstat(state->socket_path.c_str(), &st) == 0) {
        if (::unlink(state->socket_path.c_str()) != 0)
            return std::unexpected(os_error("cannot remove the stale socket {}", state->socket_path));
        LOG.info("Removed the socket {} left behind by an earlier instance", state->socket_path);
    }

    auto channel = std::make_shared<Channel>();
    channel->callback = std::move(on_second_instance);
    channel->receive_timeout = options.receive_timeout;
    channel->listen_fd = platform::fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!channel->listen_fd.valid())
        return std::unexpected(os_error("cannot create the single-instance socket"));
    if (::bind(channel->listen_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0)
        return std::unexpected(os_error("cannot bind {}", state->socket_path));
    if (::listen(channel->listen_fd.get(), LISTEN_BACKLOG) != 0)
        return std::unexpected(os_error("cannot listen on {}", state->socket_path));
    // Created after the socket is listening; release writes it and both run and serve poll it.
    channel->wake_fd = platform::fd::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!channel->wake_fd.valid())
        return std::unexpected(os_error("cannot create the listener's stop signal"));

    // The promise moves into the thread, which fulfils it after run returns; release waits on the
    // matching future.
    std::promise<void> done;
    state->listener_done = done.get_future();
    try {
        state->listener = std::thread([channel, done = std::move(done)]() mutable {
            channel->run();
            done.set_value();
        });
    } catch (const std::system_error& error) {
        // No thread was started, so nothing else holds the channel.
        return std::unexpected(fmt::format("cannot start the single-instance listener: {}", error.what()));
    }
    state->channel = std::move(channel);
    LOG.debug("Holding the single-instance guard at {}", state->socket_path);
    return SingleInstanceGuard(std::move(state));
}

}
