// Whether the application is quitting, and whether the quit task has written its record. The quit task (a worker)
// marks both; the backend's output listener (another worker) reads them when the backend's output ends, because a
// backend told to shut down ends its output at the same moment as it drops the quit task's request, and the exit
// that comes first must not cut off the other's record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace bravik_print_helper::models::quit_state {

// How long the end of the backend's output waits for the record of a quit in progress before it ends the application
// itself: a backend that closed its output but holds the quit task's request must not keep the application alive for
// the whole of that request's time limit.
inline constexpr std::chrono::milliseconds QUIT_RECORD_WAIT { 5'000 };

class QuitState {
public:
    void begin()
    {
        std::lock_guard lock(m_mutex);
        m_quitting = true;
    }

    void record_written()
    {
        {
            std::lock_guard lock(m_mutex);
            m_recorded = true;
        }
        m_changed.notify_all();
    }

    // Returns at once unless a quit has begun and not yet written its record; then waits for the record up to `limit`.
    // False when the limit passed first.
    bool wait_for_quit_record(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_quitting || m_recorded; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_quitting = false;
    bool m_recorded = false;
};

}
