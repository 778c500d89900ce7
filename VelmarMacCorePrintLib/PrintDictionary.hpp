// A print dictionary: text keys to values of mixed kinds, as the print dictionary operations answer them.
#pragma once

#include "VelmarMacCorePrintLib/PrintRecords.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>

namespace VelmarMacCorePrintLib {

using PageRange = std::map<std::string, std::int64_t>;

// The kinds a print dictionary holds. Build values with std::in_place_type so that integers keep their kind.
using PrintValue = std::variant<std::string, std::int64_t, std::uint16_t, double, bool, PMRect, PMPaperInfo,
    PMPrinterInfo, PageRange>;

using PrintDictionary = std::unordered_map<std::string, PrintValue>;

}
