/*
 * Runs requested work on async-runtime workers and folds requests that arrive during a run into
 * one owed run. Each request takes a numbered ticket under the mutex. If no run is going, it
 * spawns a worker; otherwise it replaces the owed work and its ticket. The worker runs each piece
 * with no lock held, then publishes finished_through, wakes waiters and takes up the owed run in
 * the same loop. The worker captures the shared State, so the state outlives the CoalescedTask.
 */
#include "platform/runtime/coalesced_task.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

namespace platform::runtime {

namespace {

constexpr log::Target LOG { "platform::runtime" };

}

// Requests are numbered; a run carries the number of the latest request it covers.
struct CoalescedTask::State {
    std::mutex mutex;
    std::condition_variable finished;
    std::uint64_t requested = 0;
    std::uint64_t finished_through = 0;
    bool running = false;
    std::function<void()> owed;
    std::uint64_t owed_ticket = 0;

    std::uint64_t request(const std::shared_ptr<State>& self, std::function<void()> run)
    {
        std::uint64_t ticket;
        {
            std::lock_guard lock(mutex);
            ticket = ++requested;
            if (running) {
                owed = std::move(run);
                owed_ticket = ticket;
                return ticket;
            }
            running = true;
        }
        try {
            // If spawning throws, `running` is reset and the ticket is marked finished. Later
            // requests can start again and waiters on this ticket wake, then the exception
            // propagates.
            spawn_async_task([self, run = std::move(run), ticket]() mutable { drain(self, std::move(run), ticket); });
        } catch (...) {
            std::lock_guard lock(mutex);
            running = false;
            finished_through = ticket;
            finished.notify_all();
            throw;
        }
        return ticket;
    }

    // On a worker: runs `run`, then whatever was owed meanwhile, until nothing is.
    static void drain(const std::shared_ptr<State>& self, std::function<void()> run, std::uint64_t ticket)
    {
        for (;;) {
            // A failing run must not leave `running` set: nothing would ever run again.
            log::guarded(LOG, "coalesced task", run);
            // Destroys the finished callable and what it captured before the lock is taken.
            run = nullptr;
            std::lock_guard lock(self->mutex);
            // Example: ticket 1 runs while 2 and 3 arrive, and 3 replaces 2 as owed. After run 1,
            // finished_through is 1; after run 3 it is 3. A waiter holding ticket 2 therefore
            // wakes only after run 3.
            self->finished_through = ticket;
            self->finished.notify_all();
            if (!self->owed) {
                self->running = false;
                return;
            }
            run = std::move(self->owed);
            self->owed = nullptr;
            ticket = self->owed_ticket;
        }
    }
};

CoalescedTask::CoalescedTask() : m_state(std::make_shared<State>()) { }

CoalescedTask::~CoalescedTask() = default;

void CoalescedTask::request(std::function<void()> run)
{
    (void)m_state->request(m_state, std::move(run));
}

void CoalescedTask::request_and_wait(std::function<void()> run)
{
    auto ticket = m_state->request(m_state, std::move(run));
    std::unique_lock lock(m_state->mutex);
    // The predicate is checked under the mutex, so a run that finished before this wait began is
    // not missed.
    m_state->finished.wait(lock, [&] { return m_state->finished_through >= ticket; });
}

}
