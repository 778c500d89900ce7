/*
 * Implements the async runtime as one process-wide pool that grows on demand. spawn queues a task,
 * then either wakes an idle worker or starts a new detached thread. Workers take tasks in queue
 * order and run each outside the mutex through the logging guard. A worker retires after waiting a
 * full idle timeout with the queue still empty. m_workers and m_idle are only changed under the
 * mutex, and m_idle drives the choice to start a thread.
 */
#include "platform/runtime/runtime.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace platform::runtime {

namespace {

constexpr log::Target LOG { "platform::runtime" };

// Leaked on purpose: detached workers may still touch it while static destructors run at exit.
class Pool {
public:
    void spawn(std::function<void()> task)
    {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(task));
        // Wakes a worker only when idle workers are at least as many as queued tasks. Example: 2
        // idle and 2 queued gives 2 > 1, so one is notified. 1 idle and 2 queued gives 1 > 1,
        // which is false, so a new thread starts.
        if (m_idle > m_queue.size() - 1) {
            m_wakeup.notify_one();
            return;
        }
        ++m_workers;
        lock.unlock();
        std::thread([this] { worker(); }).detach();
    }

    std::size_t workers()
    {
        std::lock_guard lock(m_mutex);
        return m_workers;
    }

    void set_idle_timeout(std::chrono::milliseconds timeout)
    {
        std::lock_guard lock(m_mutex);
        m_idle_timeout = timeout;
        m_wakeup.notify_all();
    }

private:
    void worker()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_queue.empty()) {
                ++m_idle;
                auto status = m_wakeup.wait_for(lock, m_idle_timeout);
                --m_idle;
                // A wakeup with the queue still empty but no timeout (a notify, a spurious wake,
                // or a timeout change) waits again. A timed-out worker that finds a task queued
                // still serves it.
                if (m_queue.empty() && status == std::cv_status::timeout) {
                    --m_workers;
                    return;
                }
                continue;
            }
            auto task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            run(task);
            // Destroys the task's captures before relocking, so their destructors never run under
            // the pool mutex.
            task = nullptr;
            lock.lock();
        }
    }

    static void run(std::function<void()>& task) { log::guarded(LOG, "async task", task); }

    std::mutex m_mutex;
    std::condition_variable m_wakeup;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_workers = 0;
    std::size_t m_idle = 0;
    std::chrono::milliseconds m_idle_timeout { 10'000 };
};

Pool& pool()
{
    static Pool* instance = new Pool;
    return *instance;
}

}

void spawn_async_task(std::function<void()> task)
{
    pool().spawn(std::move(task));
}

std::size_t worker_count()
{
    return pool().workers();
}

void set_idle_timeout_for_testing(std::chrono::milliseconds timeout)
{
    pool().set_idle_timeout(timeout);
}

}
