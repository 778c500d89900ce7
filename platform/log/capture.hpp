// Test support: a dispatcher that keeps every record in memory, installed once per test process.
#pragma once

#include "platform/log/log.hpp"

#include <string>
#include <vector>

namespace platform::log {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const CapturedRecord&) const = default;
};

// Installs (once) a Trace-level dispatcher whose only output is the capture; later calls only return.
void install_capture();
[[nodiscard]] std::vector<CapturedRecord> captured_records();
void clear_captured_records();

}
