// The numbers of a PPD's size keywords, read from the PPD text in double precision: libcups keeps them as floats
// (ppd_size_t), which turns 295.68 into 295.67999267578125.
//
// The text comes from outside (a driver, a scheduler), so nothing in it is trusted: a line that is too long, not
// closed, or whose value is not exactly the expected count of finite numbers is skipped, and the caller keeps
// libcups' value for that keyword. Pure functions; no scheduler is asked here.
#pragma once

#include "platform/printcore/cups/cups_handles.hpp"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::printcore::cups {

struct PpdSizeNumbers {
    // *PaperDimension: width, height.
    std::optional<std::array<double, 2>> dimension;
    // *ImageableArea: left, bottom, right, top.
    std::optional<std::array<double, 4>> imageable_area;
};

// The size keywords of one PPD text, looked up the way libcups matches a size name: at most 40 bytes, letter case
// ignored. When a keyword is given twice, the later line holds, as in libcups.
class PpdSizeTable {
public:
    [[nodiscard]] static PpdSizeTable read(std::string_view text);

    [[nodiscard]] const PpdSizeNumbers* find(std::string_view size_name) const;
    [[nodiscard]] bool empty() const { return m_sizes.empty(); }

private:
    std::map<std::string, PpdSizeNumbers> m_sizes;
};

// The whole text of an open PPD file from its start, uncompressed when the file is gzip-compressed; none when it
// cannot be read or is longer than `limit` bytes. Leaves the file rewound to its start.
[[nodiscard]] std::optional<std::string> read_ppd_text(cups_file_t& file, std::size_t limit);

}
