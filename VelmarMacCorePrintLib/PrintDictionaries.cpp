// The print dictionaries. Stateless; each value starts from the value a failing PrintCore call leaves, and a key
// whose value PrintCore does not have is left out.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

namespace VelmarMacCorePrintLib {

namespace pc = platform::printcore;

namespace {

// insert_or_assign replaces any earlier value under the key; naming T explicitly picks the
// variant's alternative, so an orientation stays std::uint16_t instead of being taken as another
// integer kind.
template<typename T, typename V>
void put(PrintDictionary& dictionary, const char* key, V&& value)
{
    dictionary.insert_or_assign(key, PrintValue(std::in_place_type<T>, std::forward<V>(value)));
}

// Every UInt32 fits in std::int64_t, so the largest, 4294967295, keeps its value and stays
// non-negative.
std::int64_t widened(pc::UInt32 value)
{
    return static_cast<std::int64_t>(value);
}

}

PrintDictionary VelmarMacCorePrintApiHelper::pageFormatDictionary(const PMPageFormat& pageFormat)
{
    PrintDictionary dictionary;
    PMPaper paper;
    // The paper entry is added only when the lookup succeeds and answers a non-null handle.
    if (pc::PMGetPageFormatPaper(pageFormat, paper) == pc::kPMNoError && paper)
        put<PMPaperInfo>(dictionary, "pmPaper", makePaperInfo(paper));

    std::optional<std::string> printerID;
    (void)pc::PMPageFormatGetPrinterID(pageFormat, printerID);
    if (printerID)
        put<std::string>(dictionary, "printerID", std::move(*printerID));

    // A failing lookup leaves portrait in the dictionary; a failing scale lookup below leaves
    // 100.0.
    pc::PMOrientation orientation = pc::kPMPortrait;
    (void)pc::PMGetOrientation(pageFormat, orientation);
    put<std::uint16_t>(dictionary, "orientation", orientation);

    double scale = 100.0;
    (void)pc::PMGetScale(pageFormat, scale);
    put<double>(dictionary, "scale", scale);

    PMRect rect {};
    (void)pc::PMGetAdjustedPageRect(pageFormat, rect);
    put<PMRect>(dictionary, "pageRectAdjusted", rect);
    // The rectangle is zeroed before each lookup, so a failing call records zeros rather than the
    // previous rectangle's values.
    rect = {};
    (void)pc::PMGetAdjustedPaperRect(pageFormat, rect);
    put<PMRect>(dictionary, "paperRectAdjusted", rect);
    rect = {};
    (void)pc::PMGetUnadjustedPageRect(pageFormat, rect);
    put<PMRect>(dictionary, "pageRectUnadjusted", rect);
    rect = {};
    (void)pc::PMGetUnadjustedPaperRect(pageFormat, rect);
    put<PMRect>(dictionary, "paperRectUnadjusted", rect);
    return dictionary;
}

PrintDictionary VelmarMacCorePrintApiHelper::currentPrinterDictionary(const PMPrintSession& printSession)
{
    PrintDictionary dictionary;
    // If the lookup fails, the handle stays empty and the dictionary comes back with no keys.
    PMPrinter printer;
    (void)pc::PMSessionGetCurrentPrinter(printSession, printer);
    // No current printer: nothing to describe.
    if (printer)
        put<PMPrinterInfo>(dictionary, "currentPrinter", makePrinterInfo(printer));
    return dictionary;
}

PrintDictionary VelmarMacCorePrintApiHelper::printSettingsDictionary(const PMPrintSettings& printSettings)
{
    PrintDictionary dictionary;
    // First and last page default to 1, copies to 0, collate to false and duplex to none when
    // their lookups fail.
    pc::UInt32 first = 1;
    (void)pc::PMGetFirstPage(printSettings, first);
    put<std::int64_t>(dictionary, "first", widened(first));

    pc::UInt32 last = 1;
    (void)pc::PMGetLastPage(printSettings, last);
    put<std::int64_t>(dictionary, "last", widened(last));

    pc::UInt32 minPage = 1;
    pc::UInt32 maxPage = 1;
    (void)pc::PMGetPageRange(printSettings, minPage, maxPage);
    // The range is stored as a map with the keys "min" and "max", both widened the same way as the
    // single pages.
    put<PageRange>(dictionary, "range", PageRange { { "min", widened(minPage) }, { "max", widened(maxPage) } });

    std::optional<std::string> name;
    (void)pc::PMPrintSettingsGetJobName(printSettings, name);
    if (name)
        put<std::string>(dictionary, "name", std::move(*name));

    pc::UInt32 copies = 0;
    (void)pc::PMGetCopies(printSettings, copies);
    put<std::int64_t>(dictionary, "copies", widened(copies));

    pc::Boolean collate = 0;
    (void)pc::PMGetCollate(printSettings, collate);
    put<bool>(dictionary, "collate", collate != 0);

    pc::PMDuplexMode duplex = pc::kPMDuplexNone;
    (void)pc::PMGetDuplex(printSettings, duplex);
    // The duplex mode is widened to std::int64_t, like the page numbers.
    put<std::int64_t>(dictionary, "duplexMode", widened(duplex));
    return dictionary;
}

}
