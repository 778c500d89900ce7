// Page formats, print settings and print sessions: plain values behind shared handles, read and changed through the
// PrintCore operations below. Same model as printcore.hpp: one thread at a time per object, out-values untouched on
// failure, a null handle answered with kPMInvalidParameter.
#pragma once

#include "platform/printcore/printcore.hpp"

namespace platform::printcore {

struct PageFormat {
    PMPaper paper; // never null in a page format made here
    std::optional<std::string> printer_id; // the printer it was formatted for: its paper's printer
    PMOrientation orientation = kPMPortrait;
    double scale = 100.0; // percent
};

struct PrintSettings {
    UInt32 first_page = 1;
    UInt32 last_page = kPMPrintAllPages;
    UInt32 range_min = 1;
    UInt32 range_max = kPMPrintAllPages;
    std::optional<std::string> job_name;
    UInt32 copies = 1;
    Boolean collate = 1;
    PMDuplexMode duplex = kPMDuplexNone;
};

struct PrintSession {
    PMPrinter current_printer; // null: no printer to print to
};

// --- Page formats ---

// A page format on the default paper, formatted for no printer.
[[nodiscard]] OSStatus PMCreatePageFormat(PMPageFormat& pageFormat);
// A page format on `paper`, formatted for the paper's printer.
[[nodiscard]] OSStatus PMCreatePageFormatWithPMPaper(PMPageFormat& pageFormat, const PMPaper& paper);

OSStatus PMGetPageFormatPaper(const PMPageFormat& pageFormat, PMPaper& paper);
OSStatus PMPageFormatGetPrinterID(const PMPageFormat& pageFormat, std::optional<std::string>& printerID);
OSStatus PMGetOrientation(const PMPageFormat& pageFormat, PMOrientation& orientation);
OSStatus PMSetOrientation(const PMPageFormat& pageFormat, PMOrientation orientation, Boolean lock);
// Percent; kPMValueOutOfRange for a scale that is not a positive finite number.
OSStatus PMGetScale(const PMPageFormat& pageFormat, double& scale);
OSStatus PMSetScale(const PMPageFormat& pageFormat, double scale);

// The paper is (0, 0) at the imageable area's top left. Unadjusted rectangles are in the paper's own portrait
// points; adjusted ones are turned to the orientation and divided by the scale, as the application draws.
OSStatus PMGetUnadjustedPageRect(const PMPageFormat& pageFormat, PMRect& pageRect);
OSStatus PMGetUnadjustedPaperRect(const PMPageFormat& pageFormat, PMRect& paperRect);
OSStatus PMGetAdjustedPageRect(const PMPageFormat& pageFormat, PMRect& pageRect);
OSStatus PMGetAdjustedPaperRect(const PMPageFormat& pageFormat, PMRect& paperRect);

// --- Print settings ---

[[nodiscard]] OSStatus PMCreatePrintSettings(PMPrintSettings& printSettings);

OSStatus PMGetFirstPage(const PMPrintSettings& printSettings, UInt32& first);
OSStatus PMSetFirstPage(const PMPrintSettings& printSettings, UInt32 first, Boolean lock);
OSStatus PMGetLastPage(const PMPrintSettings& printSettings, UInt32& last);
OSStatus PMSetLastPage(const PMPrintSettings& printSettings, UInt32 last, Boolean lock);
OSStatus PMGetPageRange(const PMPrintSettings& printSettings, UInt32& minPage, UInt32& maxPage);
// kPMValueOutOfRange unless 1 <= minPage <= maxPage.
OSStatus PMSetPageRange(const PMPrintSettings& printSettings, UInt32 minPage, UInt32 maxPage);
OSStatus PMPrintSettingsGetJobName(const PMPrintSettings& printSettings, std::optional<std::string>& name);
OSStatus PMPrintSettingsSetJobName(const PMPrintSettings& printSettings, std::string_view name);
OSStatus PMGetCopies(const PMPrintSettings& printSettings, UInt32& copies);
OSStatus PMSetCopies(const PMPrintSettings& printSettings, UInt32 copies, Boolean lock);
OSStatus PMGetCollate(const PMPrintSettings& printSettings, Boolean& collate);
OSStatus PMSetCollate(const PMPrintSettings& printSettings, Boolean collate);
OSStatus PMGetDuplex(const PMPrintSettings& printSettings, PMDuplexMode& duplexSetting);
OSStatus PMSetDuplex(const PMPrintSettings& printSettings, PMDuplexMode duplexSetting);

// --- Data forms ---

// Our own serialisation (JSON text). kPMInvalidParameter for a null object or an unknown form; kPMInvalidPageFormat
// or kPMInvalidPrintSettings for an object that holds a value no form can carry (a text that is not UTF-8, a
// number that is not finite). `data` is untouched on failure.
OSStatus PMPrintSettingsCreateDataRepresentation(const PMPrintSettings& printSettings, Data& data, PMDataFormat format);
OSStatus PMPageFormatCreateDataRepresentation(const PMPageFormat& pageFormat, Data& data, PMDataFormat format);
// New objects from such data; kPMInvalidPrintSettings / kPMInvalidPageFormat for data that is not one.
[[nodiscard]] OSStatus PMPrintSettingsCreateWithDataRepresentation(const Data& data, PMPrintSettings& printSettings);
[[nodiscard]] OSStatus PMPageFormatCreateWithDataRepresentation(const Data& data, PMPageFormat& pageFormat);

// --- Print sessions ---

// A session whose current printer is the local server's default printer, if there is one.
[[nodiscard]] OSStatus PMCreateSession(PMPrintSession& printSession);
// kPMNoDefaultPrinter, and `currentPrinter` untouched, when the session has no printer.
OSStatus PMSessionGetCurrentPrinter(const PMPrintSession& printSession, PMPrinter& currentPrinter);
OSStatus PMSessionSetCurrentPMPrinter(const PMPrintSession& printSession, const PMPrinter& printer);

}
