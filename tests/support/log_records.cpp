/*
 * Keeps only captured records whose target equals `target` exactly, in their original order.
 */
#include "tests/support/log_records.hpp"

namespace test_support {

std::vector<platform::log::CapturedRecord> captured_records_of(std::string_view target)
{
    auto records = platform::log::captured_records();
    std::erase_if(records, [&](const auto& record) { return record.target != target; });
    return records;
}

}
