// Test support: the captured log records of one target (see platform/log/capture.hpp).
#pragma once

#include "platform/log/capture.hpp"

#include <string_view>
#include <vector>

namespace test_support {

// The records captured so far whose target is exactly `target`, in the order they were made.
[[nodiscard]] std::vector<platform::log::CapturedRecord> captured_records_of(std::string_view target);

}
