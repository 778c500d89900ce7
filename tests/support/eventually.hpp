// Test support: polls a condition on the calling thread until it holds or `limit` passes.
#pragma once

#include <chrono>
#include <functional>

namespace test_support {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5),
    std::chrono::milliseconds step = std::chrono::milliseconds(5));

}
