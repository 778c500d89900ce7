// Test support: polls a condition on the calling thread until it holds or `limit` passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
    std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}
