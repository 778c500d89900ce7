/*
 * Tests the spawn_async_task pool: tasks never run on the caller's thread, and the pool grows
 * while every worker is blocked. A task that throws is logged at Error level and later tasks still
 * run. Idle workers exit after the idle timeout, which a testing hook shortens. Futures with
 * timeouts and bounded polling loops keep every test from hanging.
 */
#include "platform/runtime/runtime.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

TEST(Runtime, NeverRunsOnTheCaller)
{
    std::promise<std::thread::id> ran_on;
    runtime::spawn_async_task([&] { ran_on.set_value(std::this_thread::get_id()); });
    auto future = ran_on.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Runtime, GrowsWhileEveryWorkerIsBlocked)
{
    // 16 tasks that only finish together: a fixed-size pool smaller than 16 would deadlock here.
    constexpr int count = 16;
    std::mutex mutex;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> done = 0;
    for (int i = 0; i < count; ++i)
        runtime::spawn_async_task([&] {
            std::unique_lock lock(mutex);
            ++arrived;
            cv.notify_all();
            cv.wait_for(lock, 10s, [&] { return arrived == count; });
            ++done;
        });
    std::unique_lock lock(mutex);
    // The tasks' notify_all also wakes this wait on the same condition variable.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return arrived == count; }));
    lock.unlock();
    // Polls up to 500 times 10 ms for every task to leave its wait.
    for (int i = 0; i < 500 && done < count; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), count);
}

TEST(Runtime, AnExceptionIsLoggedAndTheWorkerSurvives)
{
    log::install_capture();
    log::clear_captured_records();
    runtime::spawn_async_task([] { throw std::runtime_error("boom"); });
    std::promise<void> after;
    runtime::spawn_async_task([&] { after.set_value(); });
    // A task spawned after the throwing one still completes.
    ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    bool found = false;
    // The Error record may land after `after` is set, so it is polled for up to 200 times 10 ms.
    for (int i = 0; i < 200 && !found; ++i) {
        for (auto const& r : log::captured_records())
            found |= r.level == log::Level::Error && r.message.find("boom") != std::string::npos;
        if (!found)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found);
}

TEST(Runtime, IdleWorkersRetire)
{
    runtime::set_idle_timeout_for_testing(50ms);
    std::promise<void> done;
    runtime::spawn_async_task([&] { done.set_value(); });
    done.get_future().wait();
    // With a 50 ms idle timeout, the count should reach zero well within the 3 s of polling.
    for (int i = 0; i < 300 && runtime::worker_count() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runtime::worker_count(), 0u);
    // Restores a long timeout so the short one does not affect later tests.
    runtime::set_idle_timeout_for_testing(10'000ms);
}
