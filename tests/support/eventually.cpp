/*
 * Polls `condition` every `step` until it holds or `limit` passes, then checks once more, so a
 * condition met right at the deadline still counts.
 */
#include "tests/support/eventually.hpp"

#include <thread>

namespace test_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds step)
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
