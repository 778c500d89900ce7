// Papers and resolutions read from what CUPS gives: a queue's PPD, or the IPP media database of a queue without one.
// Pure functions over libcups values; no scheduler is asked here.
#pragma once

#include "platform/printcore/cups/cups_handles.hpp"
#include "platform/printcore/cups/ppd_text.hpp"
#include "platform/printcore/printcore.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace platform::printcore::cups {

// Texts reach the records as UTF-8: kept as they are when valid, otherwise read as ISO-8859-1 (the PPD default).
[[nodiscard]] std::string to_utf8(std::string_view bytes);

// The concrete sizes of a PPD in file order, skipping the variable "Custom" entry and sizes without dimensions, with
// IDs by paper_ids_for_ppd_sizes. Sizes and margins (from the imageable area) are the numbers of the PPD text when
// `text` has them, else libcups' single-precision ones.
[[nodiscard]] std::vector<PMPaper> papers_from_ppd(
    ppd_file_t& ppd, const std::string& printer_id, const PpdSizeTable& text = {});

// The choices of the PPD's Resolution option; none when the PPD has no such option.
[[nodiscard]] std::optional<std::vector<PMResolution>> resolutions_from_ppd(ppd_file_t& ppd);

// "300dpi", "600x1200dpi", "118dpcm".
[[nodiscard]] std::optional<PMResolution> parse_resolution(std::string_view choice);

// The sizes of an IPP "media-col-database" attribute, one paper per distinct size name, in attribute order.
[[nodiscard]] std::vector<PMPaper> papers_from_media_col_database(
    ipp_attribute_t* database, const std::string& printer_id);

}
