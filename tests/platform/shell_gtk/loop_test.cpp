// The GTK backend's loop: ready callback, the main-thread queue from other threads, quitting, and what happens to
// work handed over after the loop has ended.
#include "driver.hpp"

#include "platform/log/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;

namespace {

// Counts how many copies of a capture are alive, so a dropped task can be seen to be freed.
struct Tracker {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    [[nodiscard]] long alive() const { return token.use_count() - 1; }
};

}

// Runs in a child process, so unsetting DISPLAY and WAYLAND_DISPLAY cannot affect the other tests.
// Exit code 3 means the backend was refused and 0 means it was made. The refusal text printed to
// stderr must contain the expected message.
TEST(GtkLoopDeathTest, WithoutADisplayTheBackendIsRefusedWithAClearError)
{
    // The "threadsafe" style starts the child by re-executing the test binary instead of forking
    // this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::_Exit ends the child without running destructors or exit handlers, so the exit code
    // comes only from the result of make_gtk_backend.
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            auto backend = make_gtk_backend(GtkBackendOptions { "bph-loop-test", {}, BPH_WEBVIEW_HOST_PATH });
            std::fprintf(stderr, "%s\n", backend ? "made" : backend.error().c_str());
            std::_Exit(backend ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "Cannot open a display for GTK");
}

// run() blocks on the calling thread until quit(). The ready callback starts a worker, the worker
// posts a task, and that task calls quit(), so run() returns only after the whole chain has
// happened.
TEST(GtkLoop, ReadyRunsOnceOnTheLoopThreadAndPostsFromOtherThreadsRunThere)
{
    TempDir dir;
    auto backend = make_test_backend("bph-loop-test", dir.path());
    ASSERT_TRUE(backend);
    // Taken before run(), so ready_on_main and task_thread can be compared against the thread that
    // called run().
    auto main_id = std::this_thread::get_id();
    int ready_calls = 0;
    bool ready_on_main = false;
    std::thread::id task_thread;
    bool task_saw_main = false;
    // Starts as true, so the later EXPECT_FALSE passes only if the worker actually wrote false.
    bool worker_saw_main = true;
    // Declared outside the ready callback so the thread object outlives it. It is joined after
    // run() returns.
    std::thread worker;

    backend->run([&] {
        ++ready_calls;
        ready_on_main = backend->is_main_thread() && std::this_thread::get_id() == main_id;
        worker = std::thread([&] {
            worker_saw_main = backend->is_main_thread();
            (void)backend->post([&] {
                task_thread = std::this_thread::get_id();
                task_saw_main = backend->is_main_thread();
                backend->quit();
            });
        });
    });
    // The worker may still be returning from post() when the posted task quits the loop. Joining
    // first makes its write to worker_saw_main visible before it is read.
    worker.join();

    EXPECT_EQ(ready_calls, 1);
    EXPECT_TRUE(ready_on_main);
    EXPECT_FALSE(worker_saw_main);
    EXPECT_EQ(task_thread, main_id);
    EXPECT_TRUE(task_saw_main);
}

// Four threads each post 300 tasks, 1200 in all. Every task must run, and each thread's tasks must
// run in the order it posted them. The interleaving between threads is not checked.
TEST(GtkLoop, TasksFromManyThreadsAllRunAndKeepEachThreadsOrder)
{
    TempDir dir;
    auto backend = make_test_backend("bph-loop-test", dir.path());
    ASSERT_TRUE(backend);
    constexpr int threads = 4;
    constexpr int per_thread = 300;
    std::map<int, std::vector<int>> seen; // touched on the main thread only
    std::vector<std::thread> workers;

    bool in_time = drive(*backend, [&](Driver& driver) {
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    EXPECT_TRUE(driver.backend().post([&seen, t, i] { seen[t].push_back(i); }));
            });
        // Every one of the 1200 posts has been made before the wait starts, so the wait only has
        // to see them run.
        for (auto& w : workers)
            w.join();
        // Succeeds once every thread's vector holds 300 entries. EXPECT_TRUE fails the test if the
        // wait gives up first.
        EXPECT_TRUE(driver.wait_until([&] {
            for (int t = 0; t < threads; ++t)
                if (seen[t].size() != per_thread)
                    return false;
            return true;
        }));
    });
    ASSERT_TRUE(in_time);
    // For each thread, the entries must read 0, 1, …, 299 in order. For example, seen[2][5] must
    // be 5.
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(per_thread)) << "thread " << t;
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

// Both the ready callback and a posted task throw. Each exception must be logged at Error level,
// and a task queued behind them must still run and end the loop.
TEST(GtkLoop, AThrowingTaskIsLoggedAndTheLoopCarriesOn)
{
    // Capture is installed before the backend exists and then cleared, so records left by earlier
    // tests cannot satisfy the checks.
    platform::log::install_capture();
    platform::log::clear_captured_records();
    TempDir dir;
    auto backend = make_test_backend("bph-loop-test", dir.path());
    ASSERT_TRUE(backend);
    bool later_ran = false;
    // Both posts are queued before ready throws, so the exception leaving ready does not withdraw
    // them.
    backend->run([&] {
        (void)backend->post([] { throw std::runtime_error("task exploded"); });
        (void)backend->post([&] {
            later_ran = true;
            backend->quit();
        });
        throw std::runtime_error("ready exploded");
    });
    // This can only be true if the loop kept going after both exceptions.
    EXPECT_TRUE(later_ran);
    auto records = platform::log::captured_records();
    // Matches any Error record whose message contains the text. Other wording around the text is
    // allowed.
    auto logged = [&](std::string_view text) {
        return std::ranges::any_of(records, [&](const auto& r) {
            return r.level == platform::log::Level::Error && r.message.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(logged("task exploded"));
    EXPECT_TRUE(logged("ready exploded"));
}

// A task accepted while the loop still runs, but queued behind quit(), must never run and its
// captures must be freed. After the loop has ended, post() must return false from any thread and
// also free what it was handed.
TEST(GtkLoop, WorkHandedOverAfterTheLoopEndedIsRefusedAndFreed)
{
    TempDir dir;
    auto backend = make_test_backend("bph-loop-test", dir.path());
    ASSERT_TRUE(backend);
    // The task copies pending.token, so alive() reads 1 while the task is held and 0 once it has
    // been destroyed.
    Tracker pending;
    bool pending_ran = false;
    backend->run([&] {
        // Queued behind the quit request: the loop ends before it runs, and it must be freed, not kept.
        backend->quit();
        // Still accepted, because the loop has not ended at the moment post() is called.
        EXPECT_TRUE(backend->post([&pending_ran, token = pending.token] { pending_ran = true; }));
    });
    EXPECT_FALSE(pending_ran);
    // 0 means the dropped task, along with its copy of the token, was destroyed.
    EXPECT_EQ(pending.alive(), 0);

    Tracker late;
    bool late_ran = false;
    // Posted from a thread other than the one that ran the loop.
    std::thread worker([&] { EXPECT_FALSE(backend->post([&late_ran, token = late.token] { late_ran = true; })); });
    worker.join();
    // Posted from the thread that ran the loop. Both refused tasks copied late.token, so alive()
    // reaching 0 shows that both copies were freed.
    EXPECT_FALSE(backend->post([&late_ran, token = late.token] { late_ran = true; }));
    EXPECT_FALSE(late_ran);
    EXPECT_EQ(late.alive(), 0);
}

// A quit() made before run() makes run() return without calling ready. Once that has happened,
// post() refuses new work.
TEST(GtkLoop, QuitBeforeRunMakesRunReturnWithoutReady)
{
    TempDir dir;
    auto backend = make_test_backend("bph-loop-test", dir.path());
    ASSERT_TRUE(backend);
    bool ready = false;
    backend->quit();
    backend->run([&] { ready = true; });
    EXPECT_FALSE(ready);
    EXPECT_FALSE(backend->post([] {}));
}
