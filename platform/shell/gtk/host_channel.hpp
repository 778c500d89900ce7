// One end of the socketpair between the GTK backend and its web-view host, read and written from the GLib main loop.
//
// Model: main thread only (the thread running the default GLib main context). The channel owns the descriptor, made
// non-blocking. Frames are read by a watch on the descriptor and handed to `on_frame` one by one, in the order they
// arrived; frames are written in the order given, queued while the socket is full and sent by a second watch, so
// neither side ever blocks on a full socket. When the peer hangs up, the frames received before are handed out first,
// then `on_closed` runs once with the reason. `close` ends the channel without calling `on_closed`.
//
// `wait_for` is the one blocking operation, for the backend's synchronous calls: it reads and writes until a frame
// that matches arrives (bounded in time). Frames that arrive meanwhile are kept and handed out, in order, from the
// loop afterwards. Handlers may close the channel or drop the last reference to it; a handler that holds the channel
// keeps it alive (it is held by a shared pointer for the handler's duration).
#pragma once

#include "platform/shell/gtk/host_protocol.hpp"

#include <glib.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::shell::gtk {

class HostChannel : public std::enable_shared_from_this<HostChannel> {
public:
    using Frame = host_protocol::Frame;
    struct Handlers {
        std::function<void(Frame frame)> on_frame;
        std::function<void(const std::string& reason)> on_closed;
    };

    // Takes over `fd`; the watches start right away.
    [[nodiscard]] static std::shared_ptr<HostChannel> open(int fd, Handlers handlers);
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;
    ~HostChannel();

    // Queues `frame`; ignored once the channel is closed (the peer's hang-up is reported by the read side). An error,
    // and nothing sent, when the frame is over the protocol's limits.
    std::expected<void, std::string> send(const Frame& frame);
    // Blocks until a frame for which `match` holds arrives and returns it; an error when `limit` passed or the channel
    // closed first (`on_closed` is then left to the loop, after the frames received before).
    [[nodiscard]] std::expected<Frame, std::string> wait_for(
        const std::function<bool(const Frame&)>& match, std::chrono::milliseconds limit);
    void close();
    [[nodiscard]] bool is_closed() const { return m_fd < 0; }

private:
    HostChannel(int fd, Handlers handlers);
    void start_watches();
    // Reads what the socket has; false at end of stream or on a broken stream (`m_end` says why).
    bool read_available();
    void flush();
    void update_write_watch();
    void dispatch();
    void schedule_dispatch();
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer data) noexcept;
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer data) noexcept;

    int m_fd;
    Handlers m_handlers;
    host_protocol::FrameReader m_reader;
    // Reused by every read: a frame's arrival is the channel's hot path.
    std::vector<std::uint8_t> m_read_chunk;
    std::deque<Frame> m_incoming;
    std::vector<std::uint8_t> m_outgoing;
    std::size_t m_outgoing_offset = 0;
    // Set once the stream ended (hang-up, error, broken frame): the reason, reported after the frames before it.
    std::string m_end;
    bool m_dispatching = false;
    guint m_read_source = 0;
    guint m_write_source = 0;
    guint m_dispatch_source = 0;
};

}
