// Model: see host_channel.hpp. The GLib sources hold a plain pointer and are removed before the channel goes; each
// callback holds a shared reference while it runs, so a handler may drop the owner's. Handlers must not throw: they
// run from GLib callbacks (the owners guard their own).
#include "platform/shell/gtk/host_channel.hpp"

#include <fmt/format.h>
#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::shell::gtk {

namespace {
// Bytes read per turn of the loop at most, so a busy peer cannot starve the rest of the loop.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// With READ_CHUNK this caps one call of read_available at 16 × 64 KiB = 1 MiB. Whatever is still
// waiting makes the descriptor watch fire again on a later turn of the loop.
constexpr int READS_PER_TURN = 16;
}

std::shared_ptr<HostChannel> HostChannel::open(int fd, Handlers handlers)
{
    // Reads must return EAGAIN rather than block, because the loop and wait_for both stop reading
    // on it. If F_GETFL fails, the descriptor is left as it was.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The watches start only once the shared pointer owns the channel, because every callback
    // calls shared_from_this.
    std::shared_ptr<HostChannel> channel(new HostChannel(fd, std::move(handlers)));
    channel->start_watches();
    return channel;
}

HostChannel::HostChannel(int fd, Handlers handlers) : m_fd(fd), m_handlers(std::move(handlers)) { }

HostChannel::~HostChannel()
{
    close();
}

void HostChannel::start_watches()
{
    // The source holds `this` as a plain pointer. close removes it before the channel is
    // destroyed.
    m_read_source = g_unix_fd_add(m_fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &HostChannel::on_readable, this);
}

void HostChannel::close()
{
    // Each id is zeroed as it is removed and m_fd becomes -1, so a second close, such as the
    // destructor after an explicit close, does nothing.
    for (guint* source : { &m_read_source, &m_write_source, &m_dispatch_source })
        if (*source != 0)
            g_source_remove(std::exchange(*source, 0));
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    m_incoming.clear();
    m_outgoing.clear();
    m_outgoing_offset = 0;
}

std::expected<void, std::string> HostChannel::send(const Frame& frame)
{
    // After close, the frame is dropped and success is reported.
    if (m_fd < 0)
        return {};
    auto bytes = host_protocol::encode(frame);
    if (!bytes)
        return std::unexpected(bytes.error());
    m_outgoing.insert(m_outgoing.end(), bytes->begin(), bytes->end());
    // Sends what the socket takes now. The rest stays queued, and update_write_watch adds a watch
    // for it.
    flush();
    update_write_watch();
    return {};
}

void HostChannel::flush()
{
    while (m_fd >= 0 && m_outgoing_offset < m_outgoing.size()) {
        auto sent = ::send(m_fd, m_outgoing.data() + m_outgoing_offset, m_outgoing.size() - m_outgoing_offset,
            MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // Partial sends advance the offset. Example: with 100 bytes queued, a send of 60
            // leaves offset 60, EAGAIN returns, and a later flush sends the other 40.
            m_outgoing_offset += std::size_t(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            // The peer is gone; the read side reports it.
            m_outgoing_offset = m_outgoing.size();
        }
    }
    // Reached only when everything was sent or discarded, so the buffer is emptied rather than
    // growing.
    m_outgoing.clear();
    m_outgoing_offset = 0;
}

void HostChannel::update_write_watch()
{
    bool pending = m_fd >= 0 && m_outgoing_offset < m_outgoing.size();
    if (pending && m_write_source == 0)
        m_write_source
            = g_unix_fd_add(m_fd, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), &HostChannel::on_writable, this);
    else if (!pending && m_write_source != 0)
        g_source_remove(std::exchange(m_write_source, 0));
}

gboolean HostChannel::on_writable(gint, GIOCondition condition, gpointer data) noexcept
{
    auto* self = static_cast<HostChannel*>(data);
    auto keep = self->shared_from_this();
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        self->m_outgoing.clear();
        self->m_outgoing_offset = 0;
    } else {
        self->flush();
    }
    // Returning G_SOURCE_REMOVE lets GLib drop the source itself, so only the id is cleared here.
    if (self->m_outgoing_offset < self->m_outgoing.size())
        return G_SOURCE_CONTINUE;
    self->m_write_source = 0;
    return G_SOURCE_REMOVE;
}

bool HostChannel::read_available()
{
    // The buffer is allocated once. Later calls keep its size.
    m_read_chunk.resize(READ_CHUNK);
    for (int turn = 0; turn < READS_PER_TURN; ++turn) {
        auto got = ::read(m_fd, m_read_chunk.data(), m_read_chunk.size());
        // A peer that closes with our bytes unread resets the connection: a hang-up all the same.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            m_end = "the peer closed the connection";
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            m_end = fmt::format("reading failed: {}", std::strerror(errno));
            return false;
        }
        // Drains every whole frame that the new bytes complete. An error means a broken stream,
        // and an empty result means more bytes are needed.
        m_reader.feed(std::span(m_read_chunk.data(), std::size_t(got)));
        for (;;) {
            auto frame = m_reader.next();
            if (!frame) {
                m_end = frame.error();
                return false;
            }
            if (!*frame)
                break;
            m_incoming.push_back(std::move(**frame));
        }
    }
    // After READS_PER_TURN reads, data may remain. It is left for the next turn.
    return true;
}

gboolean HostChannel::on_readable(gint, GIOCondition, gpointer data) noexcept
{
    auto* self = static_cast<HostChannel*>(data);
    auto keep = self->shared_from_this();
    // Once m_end is set, for instance by wait_for, the socket is not read again.
    bool open = self->m_end.empty() && self->read_available();
    if (!open)
        self->m_read_source = 0;
    // Runs even when the stream ended, so the frames received before the hang-up reach on_frame
    // before on_closed.
    self->dispatch();
    return open ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void HostChannel::dispatch()
{
    // A nested entry returns at once. The outer loop hands out the rest in order.
    if (m_dispatching)
        return;
    m_dispatching = true;
    // Stops when a handler closed the channel. close also clears the queue.
    while (!m_incoming.empty() && m_fd >= 0) {
        auto frame = std::move(m_incoming.front());
        m_incoming.pop_front();
        if (m_handlers.on_frame)
            m_handlers.on_frame(std::move(frame));
    }
    m_dispatching = false;
    if (m_fd >= 0 && !m_end.empty()) {
        // Both are copied because on_closed may drop the last reference and destroy the channel,
        // together with m_end and m_handlers, while it runs. close comes first, so m_fd < 0 keeps
        // on_closed from running twice.
        auto reason = m_end;
        auto on_closed = m_handlers.on_closed;
        close();
        if (on_closed)
            on_closed(reason);
    }
}

void HostChannel::schedule_dispatch()
{
    if (m_dispatch_source != 0 || m_fd < 0)
        return;
    m_dispatch_source = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            auto* self = static_cast<HostChannel*>(data);
            auto keep = self->shared_from_this();
            // The id is cleared before dispatching, so a handler's own wait_for can schedule a new
            // idle callback.
            self->m_dispatch_source = 0;
            self->dispatch();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

std::expected<HostChannel::Frame, std::string> HostChannel::wait_for(
    const std::function<bool(const Frame&)>& match, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Frames already tested are skipped. Example: three queued frames fail, searched becomes 3,
    // two more arrive, and only those two are tested.
    std::size_t searched = 0;
    // Kept frames, or an end already read, are left to the loop through an idle callback, because
    // the read watch may already be gone. The write watch then follows whatever flush left queued.
    auto finish = [&](std::expected<Frame, std::string> result) {
        if (!m_incoming.empty() || !m_end.empty())
            schedule_dispatch();
        update_write_watch();
        return result;
    };
    for (;;) {
        auto found = std::find_if(m_incoming.begin() + std::ptrdiff_t(searched), m_incoming.end(), match);
        if (found != m_incoming.end()) {
            auto frame = std::move(*found);
            m_incoming.erase(found);
            return finish(std::move(frame));
        }
        searched = m_incoming.size();
        if (m_fd < 0)
            return finish(std::unexpected(std::string("the channel is closed")));
        // This is checked after the search, so a matching frame that arrived before the hang-up is
        // still returned.
        if (!m_end.empty())
            return finish(std::unexpected(m_end));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return finish(std::unexpected(fmt::format("no answer within {} ms", limit.count())));
        // POLLOUT is asked for only while bytes are queued. Otherwise poll would return at once
        // whenever the socket is writable.
        pollfd poll_fd { m_fd, short(POLLIN | (m_outgoing_offset < m_outgoing.size() ? POLLOUT : 0)), 0 };
        int ready = ::poll(&poll_fd, 1, int(left.count()));
        if (ready < 0 && errno != EINTR)
            return finish(std::unexpected(fmt::format("waiting failed: {}", std::strerror(errno))));
        // On a timeout or EINTR, the loop comes back to the deadline check.
        if (ready <= 0)
            continue;
        if (poll_fd.revents & POLLOUT)
            flush();
        if (poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            // The read watch is removed once the stream has ended. The recorded m_end ends this
            // wait on the next pass, and finish hands the rest to the loop.
            if (!read_available() && m_read_source != 0)
                g_source_remove(std::exchange(m_read_source, 0));
        }
    }
}

}
