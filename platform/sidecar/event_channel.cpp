/*
 * Implements a one-slot handoff under one mutex: `send` waits on `m_slot_freed` until the slot is
 * empty, and `receive` waits on `m_slot_filled` until the slot is full or the channel is closed.
 * `close` and `drop_receiver` set their flags and wake all waiters, so neither side stays blocked.
 */
#include "platform/sidecar/event_channel.hpp"

namespace platform::sidecar {

bool EventChannel::send(SidecarEvent event)
{
    std::unique_lock lock(m_mutex);
    m_slot_freed.wait(lock, [&] { return !m_slot || m_receiver_gone; });
    if (m_receiver_gone)
        return false;
    m_slot = std::move(event);
    lock.unlock();
    m_slot_filled.notify_one();
    return true;
}

void EventChannel::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_slot_filled.notify_all();
}

std::optional<SidecarEvent> EventChannel::receive()
{
    std::unique_lock lock(m_mutex);
    m_slot_filled.wait(lock, [&] { return m_slot || m_closed; });
    // A closed channel still hands out an event left in the slot first; nothing comes back only
    // once it is closed and empty.
    if (!m_slot)
        return std::nullopt;
    std::optional<SidecarEvent> event = std::move(m_slot);
    m_slot.reset();
    lock.unlock();
    m_slot_freed.notify_one();
    return event;
}

void EventChannel::drop_receiver()
{
    std::lock_guard lock(m_mutex);
    m_receiver_gone = true;
    m_slot.reset();
    m_slot_freed.notify_all();
}

}
