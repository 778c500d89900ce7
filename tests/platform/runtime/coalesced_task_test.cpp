/*
 * Tests CoalescedTask, which runs at most one function at a time and folds requests made during a
 * run into one more run of the latest request. It also covers a throwing run, which is logged and
 * does not stop later ones, and request_and_wait, which returns only after a run that started
 * after the call ends. The Runs helper records run names in order under a mutex, tracks peak
 * concurrency, and can hold a run until the test releases it. This lets tests stage overlaps
 * without relying on timing.
 */
#include "platform/runtime/coalesced_task.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using platform::runtime::CoalescedTask;
using namespace std::chrono_literals;

namespace {

// Records which runs happened, in order, and lets a test hold a run until it says so.
class Runs {
public:
    std::function<void()> run(std::string name, bool held = false)
    {
        // m_concurrent is raised before the mutex is taken, so two runs that overlap both count
        // even while one waits for the lock.
        return [this, name = std::move(name), held] {
            int now = ++m_concurrent;
            m_most_concurrent = std::max(m_most_concurrent.load(), now);
            std::unique_lock lock(m_mutex);
            m_names.push_back(name);
            // Wakes wait_for callers, and any held runs, to recheck their conditions.
            m_changed.notify_all();
            if (held)
                m_changed.wait_for(lock, 10s, [&] { return m_released.contains(name); });
            --m_concurrent;
        };
    }
    void release(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        // Kept in a set, so releasing a name before its run starts lets that run pass straight
        // through.
        m_released.insert(name);
        m_changed.notify_all();
    }
    // The names of the runs so far, once there are `count` of them (or after 10 s).
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        // On timeout the names so far are returned, so the caller's assertion fails instead of
        // hanging.
        m_changed.wait_for(lock, 10s, [&] { return m_names.size() >= count; });
        return m_names;
    }
    int most_concurrent() const { return m_most_concurrent; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
    std::set<std::string> m_released;
    std::atomic<int> m_concurrent { 0 };
    std::atomic<int> m_most_concurrent { 0 };
};

}

TEST(CoalescedTask, OneRunsAndRequestsMadeMeanwhileFoldIntoOneMoreTheLatest)
{
    Runs runs;
    CoalescedTask task;
    // Held so the next 100 requests all arrive while a run is going.
    task.request(runs.run("first", true));
    ASSERT_EQ(runs.wait_for(1), std::vector<std::string> { "first" });

    for (int i = 0; i < 100; ++i)
        task.request(runs.run(std::to_string(i), i == 99));
    runs.release("first");
    ASSERT_EQ(runs.wait_for(2), (std::vector<std::string> { "first", "99" }));

    // Asked for while "99" runs: one more run, and only after it.
    task.request(runs.run("after"));
    runs.release("99");
    EXPECT_EQ(runs.wait_for(3), (std::vector<std::string> { "first", "99", "after" }));
    // No two runs ever overlapped.
    EXPECT_EQ(runs.most_concurrent(), 1);
}

TEST(CoalescedTask, RequestsFromManyThreadsNeverRunTwoAtATime)
{
    Runs runs;
    std::atomic<int> ran { 0 };
    {
        CoalescedTask task;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 500; ++i)
                    task.request([&, inner = runs.run("burst")] {
                        inner();
                        ++ran;
                    });
            });
        for (auto& thread : threads)
            thread.join();
        // Dropped while a run may still be going: the run owed still happens.
        task.request(runs.run("last"));
    }
    // "last" either started alone or became the run owed: either way no run follows it.
    auto names = runs.wait_for(2);
    // Keeps waiting for one more name until "last" is the final one, up to 1000 more.
    for (int i = 0; i < 1000 && names.back() != "last"; ++i)
        names = runs.wait_for(names.size() + 1);
    EXPECT_EQ(names.back(), "last");
    EXPECT_GE(ran.load(), 1);
    EXPECT_EQ(runs.most_concurrent(), 1);
}

TEST(CoalescedTask, AFailingRunIsLoggedAndLaterRequestsStillRun)
{
    platform::log::install_capture();
    platform::log::clear_captured_records();
    Runs runs;
    CoalescedTask task;
    task.request([] { throw std::runtime_error("broken"); });
    task.request(runs.run("next"));
    // Only "next" goes through Runs, so exactly one name shows the throwing run did not block it.
    EXPECT_EQ(runs.wait_for(1), std::vector<std::string> { "next" });
    bool logged = false;
    for (auto const& record : platform::log::captured_records())
        logged = logged
            || (record.level == platform::log::Level::Error && record.message.find("broken") != std::string::npos);
    EXPECT_TRUE(logged);
}

TEST(CoalescedTask, AWaitingRequestReturnsOnlyAfterARunThatStartedAfterIt)
{
    Runs runs;
    CoalescedTask task;
    task.request(runs.run("first", true));
    ASSERT_EQ(runs.wait_for(1).size(), 1u);

    std::atomic<bool> returned { false };
    std::thread waiter([&] {
        // Asked while "first" is held, so only a run started later may end the wait; "waited" is
        // held to check that.
        task.request_and_wait(runs.run("waited", true));
        returned = true;
    });
    runs.release("first");
    ASSERT_EQ(runs.wait_for(2), (std::vector<std::string> { "first", "waited" }));
    // Gives the waiter time to return wrongly before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned) << "the run that was going when it asked does not count";
    runs.release("waited");
    waiter.join();
    EXPECT_TRUE(returned);
}
