// Paper IDs of a PPD's sizes: PWG media names that state the paper's own size, unique within one printer.
// The rule is described beside the CUPS mapping in cups_server.hpp. Pure functions over libcups' PWG table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::printcore::cups {

// Sizes of a standard name and of a paper that count as the same paper: 1 mm, in hundredths of a millimetre.
inline constexpr int kSameSizeTolerance = 100;

struct PpdSize {
    std::string ppd_name;
    double width = 0; // points
    double height = 0; // points
};

// The ID a PPD size gets on its own: the PWG name its keyword (a variant's: its base keyword) stands for when the
// paper has that size, or a self-describing custom name built from the keyword and its own dimensions
// ("custom_8x10-fb_207.79x257.88mm").
[[nodiscard]] std::string pwg_id_for_ppd_size(std::string_view ppd_name, double width_points, double height_points);

// The IDs of one printer's sizes, in order: pwg_id_for_ppd_size, except that a variant ("4x6.Borderless") whose
// size a plain size of the printer has gets no standard name, a standard name goes to the first size that earns
// it, and a custom name that is taken gets a counter after the keyword ("custom_photo-2_4x6in").
[[nodiscard]] std::vector<std::string> paper_ids_for_ppd_sizes(std::span<const PpdSize> sizes);

}
