// The queue of one between the service's threads (several senders) and the one receiver.
//
// `send` waits while the slot is full, so a slow receiver holds the senders back. Once the receiver is gone, `send`
// returns false at once and the event is dropped. `close` is called once, by the last sender, after its last event.
#pragma once

#include "platform/sidecar/sidecar.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace platform::sidecar {

class EventChannel {
public:
    // False when the receiver is gone.
    [[nodiscard]] bool send(SidecarEvent event);
    void close();

    // Nothing once the channel is closed and empty.
    [[nodiscard]] std::optional<SidecarEvent> receive();
    void drop_receiver();

private:
    std::mutex m_mutex;
    std::condition_variable m_slot_freed;
    std::condition_variable m_slot_filled;
    std::optional<SidecarEvent> m_slot;
    bool m_closed = false;
    bool m_receiver_gone = false;
};

}
