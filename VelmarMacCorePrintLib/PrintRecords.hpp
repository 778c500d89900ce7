// The printing library's value records: a printer, one of its papers, and a paper size as plain values.
// Copies of what PrintCore answered; they keep no handle and may be used from any thread.
#pragma once

#include "platform/printcore/printcore.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VelmarMacCorePrintLib {

using platform::printcore::PMRect;
using platform::printcore::PMResolution;

// One paper size of a printer. Every field is absent until set.
struct PMPaperInfo {
    std::optional<std::string> paperId;
    std::optional<std::string> printerIDCFString;
    std::optional<std::string> paperName;
    std::optional<double> widthPixels;
    std::optional<double> widthInches;
    std::optional<double> heightPixels;
    std::optional<double> heightInches;
    std::optional<PMRect> paperMargins;

    bool operator==(const PMPaperInfo&) const = default;
};

// One printer. Every field but osType is absent until set; osType must be given.
struct PMPrinterInfo {
    explicit PMPrinterInfo(std::string type) : osType(std::move(type)) { }

    std::optional<std::string> printerID;
    std::optional<std::string> printerName;
    std::optional<std::string> model;
    std::optional<std::uint16_t> printerState;
    std::optional<bool> isDefaultPrinter;
    std::optional<bool> isFavoritePrinter;
    std::optional<bool> isPostscriptCapable;
    std::optional<bool> isRemote;
    std::string osType;
    std::optional<std::vector<std::string>> mimeTypes;
    std::optional<std::vector<PMResolution>> resolutionList;
    std::optional<std::vector<PMPaperInfo>> paperList;

    bool operator==(const PMPrinterInfo&) const = default;
};

// A paper size set once when made.
class PaperSizes {
public:
    PaperSizes(std::string name, double width, double height)
        : m_width(width)
        , m_height(height)
        , m_name(std::move(name))
    {
    }

    [[nodiscard]] double width() const { return m_width; }
    [[nodiscard]] double height() const { return m_height; }
    [[nodiscard]] const std::string& name() const { return m_name; }

private:
    double m_width;
    double m_height;
    std::string m_name;
};

}
