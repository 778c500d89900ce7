// The async task runtime: a cached thread pool created on first use.
//
// A task never runs on the caller. When every worker is busy a new worker is started, so tasks may block (sleeps,
// network requests) without starving others; a worker idle for a while retires. An exception escaping a task is
// logged at Error and the worker carries on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace platform::runtime {

void spawn_async_task(std::function<void()> task);

// For tests and benchmarks: current number of live workers and how long an idle one lingers.
[[nodiscard]] std::size_t worker_count();
void set_idle_timeout_for_testing(std::chrono::milliseconds timeout);

}
