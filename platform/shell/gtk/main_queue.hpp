// The queue that hands work to the main thread.
//
// Model: any thread may `post`; tasks run in order on the thread that runs the default GLib main context, from one
// idle source that is scheduled whenever the queue turns non-empty (its closure is a shared reference to the queue,
// freed by the source's destroy-notify). `end` (main thread, after the loop) refuses further tasks and drops the
// pending ones, so nothing queued outlives the loop.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::shell::gtk {

class MainQueue final : public std::enable_shared_from_this<MainQueue> {
public:
    [[nodiscard]] static std::shared_ptr<MainQueue> create() { return std::shared_ptr<MainQueue>(new MainQueue); }

    // False, and `task` dropped, once the queue has ended.
    [[nodiscard]] bool post(std::function<void()> task);
    void end();
    [[nodiscard]] bool has_ended() const;

    void set_main_thread(std::thread::id id) { m_main_thread.store(id); }
    [[nodiscard]] bool is_main_thread() const { return m_main_thread.load() == std::this_thread::get_id(); }

private:
    MainQueue() = default;
    static gboolean dispatch(gpointer data) noexcept;
    void run_pending() noexcept;

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    guint m_source = 0;
    bool m_ended = false;
    std::atomic<std::thread::id> m_main_thread { std::this_thread::get_id() };
};

}
