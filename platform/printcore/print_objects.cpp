// Page formats, print settings and sessions. Stateless functions over the objects the handles share.
#include "platform/printcore/print_objects.hpp"

#include "platform/printcore/print_server.hpp"

#include <cmath>

namespace platform::printcore {

// --- Page formats ---

OSStatus PMCreatePageFormat(PMPageFormat& pageFormat)
{
    auto made = std::make_shared<PageFormat>();
    // A format made this way has no printer ID; only PMCreatePageFormatWithPMPaper takes one from
    // its paper.
    made->paper = default_paper();
    pageFormat = std::move(made);
    return kPMNoError;
}

OSStatus PMCreatePageFormatWithPMPaper(PMPageFormat& pageFormat, const PMPaper& paper)
{
    if (!paper)
        return kPMInvalidParameter;
    auto made = std::make_shared<PageFormat>();
    made->paper = paper;
    // The format starts with the paper's printer ID, if it has one.
    made->printer_id = paper->printer_id;
    pageFormat = std::move(made);
    return kPMNoError;
}

OSStatus PMGetPageFormatPaper(const PMPageFormat& pageFormat, PMPaper& paper)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    if (!pageFormat->paper)
        return kPMInvalidPageFormat;
    // The paper handle is shared with the format, not copied.
    paper = pageFormat->paper;
    return kPMNoError;
}

OSStatus PMPageFormatGetPrinterID(const PMPageFormat& pageFormat, std::optional<std::string>& printerID)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    // With no printer ID the call fails and `printerID` is left untouched.
    if (!pageFormat->printer_id)
        return kPMGeneralError;
    printerID = pageFormat->printer_id;
    return kPMNoError;
}

OSStatus PMGetOrientation(const PMPageFormat& pageFormat, PMOrientation& orientation)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    orientation = pageFormat->orientation;
    return kPMNoError;
}

OSStatus PMSetOrientation(const PMPageFormat& pageFormat, PMOrientation orientation, Boolean)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    // The check relies on the four orientations being consecutive from kPMPortrait to
    // kPMReverseLandscape.
    if (orientation < kPMPortrait || orientation > kPMReverseLandscape)
        return kPMValueOutOfRange;
    pageFormat->orientation = orientation;
    return kPMNoError;
}

OSStatus PMGetScale(const PMPageFormat& pageFormat, double& scale)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    scale = pageFormat->scale;
    return kPMNoError;
}

OSStatus PMSetScale(const PMPageFormat& pageFormat, double scale)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    // Rectangles are divided by the scale.
    if (!std::isfinite(scale) || scale <= 0)
        return kPMValueOutOfRange;
    // The scale is a percentage: 100 is actual size, and the adjusted rectangles divide by scale /
    // 100.
    pageFormat->scale = scale;
    return kPMNoError;
}

namespace {

struct Sheet {
    double width = 0;
    double height = 0;
    PMPaperMargins margins;
};

Sheet portrait_sheet(const PageFormat& format)
{
    // Callers go through read_rect, which has already checked that the paper is set.
    return { format.paper->width, format.paper->height, format.paper->margins };
}

// The sheet as the application sees it: landscape turns the paper a quarter anticlockwise, so the paper's left edge
// becomes the top; the reverse orientations turn it the other way round.
Sheet oriented_sheet(const PageFormat& format)
{
    Sheet s = portrait_sheet(format);
    const PMPaperMargins m = s.margins;
    // For a 612 x 792 paper with margins top 10, left 20, bottom 30, right 40, landscape gives 792
    // x 612 with top 20, left 30, bottom 40, right 10; reverse portrait keeps 612 x 792 and swaps
    // opposite margins.
    switch (format.orientation) {
    case kPMLandscape:
        return { s.height, s.width, { .top = m.left, .left = m.bottom, .bottom = m.right, .right = m.top } };
    case kPMReverseLandscape:
        return { s.height, s.width, { .top = m.right, .left = m.top, .bottom = m.left, .right = m.bottom } };
    case kPMReversePortrait:
        return { s.width, s.height, { .top = m.bottom, .left = m.right, .bottom = m.top, .right = m.left } };
    // Portrait, and any other value, is the paper as stored.
    default:
        return s;
    }
}

// PMRect is filled as top, left, bottom, right; the page starts at the imageable area's corner, so
// 612 x 792 with 18 on every side gives {0, 0, 756, 576}, and at scale 200 gives {0, 0, 378, 288}.
PMRect page_rect(const Sheet& s, double divisor)
{
    return { 0, 0, (s.height - s.margins.top - s.margins.bottom) / divisor,
        (s.width - s.margins.left - s.margins.right) / divisor };
}

PMRect paper_rect(const Sheet& s, double divisor)
{
    // The paper is placed relative to the page's origin, so the same 612 x 792 sheet with 18
    // margins gives {-18, -18, 774, 594}.
    return { -s.margins.top / divisor, -s.margins.left / divisor, (s.height - s.margins.top) / divisor,
        (s.width - s.margins.left) / divisor };
}

template<typename Compute>
OSStatus read_rect(const PMPageFormat& pageFormat, PMRect& out, Compute compute)
{
    if (!pageFormat)
        return kPMInvalidParameter;
    if (!pageFormat->paper)
        return kPMInvalidPageFormat;
    out = compute(*pageFormat);
    return kPMNoError;
}

}

OSStatus PMGetUnadjustedPageRect(const PMPageFormat& pageFormat, PMRect& pageRect)
{
    // Unadjusted rectangles ignore both orientation and scale.
    return read_rect(pageFormat, pageRect, [](const PageFormat& f) { return page_rect(portrait_sheet(f), 1.0); });
}

OSStatus PMGetUnadjustedPaperRect(const PMPageFormat& pageFormat, PMRect& paperRect)
{
    return read_rect(pageFormat, paperRect, [](const PageFormat& f) { return paper_rect(portrait_sheet(f), 1.0); });
}

OSStatus PMGetAdjustedPageRect(const PMPageFormat& pageFormat, PMRect& pageRect)
{
    // Adjusted rectangles apply the orientation first, then divide by scale / 100.
    return read_rect(
        pageFormat, pageRect, [](const PageFormat& f) { return page_rect(oriented_sheet(f), f.scale / 100.0); });
}

OSStatus PMGetAdjustedPaperRect(const PMPageFormat& pageFormat, PMRect& paperRect)
{
    return read_rect(
        pageFormat, paperRect, [](const PageFormat& f) { return paper_rect(oriented_sheet(f), f.scale / 100.0); });
}

// --- Print settings ---

OSStatus PMCreatePrintSettings(PMPrintSettings& printSettings)
{
    printSettings = std::make_shared<PrintSettings>();
    return kPMNoError;
}

namespace {

template<typename Read>
OSStatus read_settings(const PMPrintSettings& settings, Read read)
{
    // Used for writes as well as reads: a null handle is kPMInvalidParameter and the callback is
    // skipped.
    if (!settings)
        return kPMInvalidParameter;
    read(*settings);
    return kPMNoError;
}

}

OSStatus PMGetFirstPage(const PMPrintSettings& printSettings, UInt32& first)
{
    return read_settings(printSettings, [&](const PrintSettings& s) { first = s.first_page; });
}

OSStatus PMSetFirstPage(const PMPrintSettings& printSettings, UInt32 first, Boolean)
{
    // A null handle is reported as kPMInvalidParameter even when the page is also 0.
    if (first == 0)
        return printSettings ? kPMValueOutOfRange : kPMInvalidParameter;
    return read_settings(printSettings, [&](PrintSettings& s) { s.first_page = first; });
}

OSStatus PMGetLastPage(const PMPrintSettings& printSettings, UInt32& last)
{
    return read_settings(printSettings, [&](const PrintSettings& s) { last = s.last_page; });
}

OSStatus PMSetLastPage(const PMPrintSettings& printSettings, UInt32 last, Boolean)
{
    if (last == 0)
        return printSettings ? kPMValueOutOfRange : kPMInvalidParameter;
    return read_settings(printSettings, [&](PrintSettings& s) { s.last_page = last; });
}

OSStatus PMGetPageRange(const PMPrintSettings& printSettings, UInt32& minPage, UInt32& maxPage)
{
    return read_settings(printSettings, [&](const PrintSettings& s) {
        minPage = s.range_min;
        maxPage = s.range_max;
    });
}

OSStatus PMSetPageRange(const PMPrintSettings& printSettings, UInt32 minPage, UInt32 maxPage)
{
    // The range must start at 1 or above and not end before it: (2, 2) is accepted, (3, 2) is not;
    // it is not checked against the first and last pages.
    if (printSettings && (minPage == 0 || minPage > maxPage))
        return kPMValueOutOfRange;
    return read_settings(printSettings, [&](PrintSettings& s) {
        s.range_min = minPage;
        s.range_max = maxPage;
    });
}

OSStatus PMPrintSettingsGetJobName(const PMPrintSettings& printSettings, std::optional<std::string>& name)
{
    if (!printSettings)
        return kPMInvalidParameter;
    if (!printSettings->job_name)
        return kPMGeneralError;
    name = printSettings->job_name;
    return kPMNoError;
}

OSStatus PMPrintSettingsSetJobName(const PMPrintSettings& printSettings, std::string_view name)
{
    return read_settings(printSettings, [&](PrintSettings& s) { s.job_name = std::string(name); });
}

OSStatus PMGetCopies(const PMPrintSettings& printSettings, UInt32& copies)
{
    return read_settings(printSettings, [&](const PrintSettings& s) { copies = s.copies; });
}

OSStatus PMSetCopies(const PMPrintSettings& printSettings, UInt32 copies, Boolean)
{
    if (printSettings && copies == 0)
        return kPMValueOutOfRange;
    return read_settings(printSettings, [&](PrintSettings& s) { s.copies = copies; });
}

OSStatus PMGetCollate(const PMPrintSettings& printSettings, Boolean& collate)
{
    return read_settings(printSettings, [&](const PrintSettings& s) { collate = s.collate; });
}

OSStatus PMSetCollate(const PMPrintSettings& printSettings, Boolean collate)
{
    // Any nonzero value is stored as 1.
    return read_settings(printSettings, [&](PrintSettings& s) { s.collate = collate != 0; });
}

OSStatus PMGetDuplex(const PMPrintSettings& printSettings, PMDuplexMode& duplexSetting)
{
    return read_settings(printSettings, [&](const PrintSettings& s) { duplexSetting = s.duplex; });
}

OSStatus PMSetDuplex(const PMPrintSettings& printSettings, PMDuplexMode duplexSetting)
{
    // The check relies on the duplex modes being consecutive from kPMDuplexNone to
    // kPMDuplexTumble.
    if (printSettings && (duplexSetting < kPMDuplexNone || duplexSetting > kPMDuplexTumble))
        return kPMValueOutOfRange;
    return read_settings(printSettings, [&](PrintSettings& s) { s.duplex = duplexSetting; });
}

// --- Print sessions ---

OSStatus PMCreateSession(PMPrintSession& printSession)
{
    auto made = std::make_shared<PrintSession>();
    // The default printer may be null, in which case PMSessionGetCurrentPrinter answers
    // kPMNoDefaultPrinter until a printer is set.
    made->current_printer = local_print_server().default_printer();
    printSession = std::move(made);
    return kPMNoError;
}

OSStatus PMSessionGetCurrentPrinter(const PMPrintSession& printSession, PMPrinter& currentPrinter)
{
    if (!printSession)
        return kPMInvalidPrintSession;
    if (!printSession->current_printer)
        return kPMNoDefaultPrinter;
    currentPrinter = printSession->current_printer;
    return kPMNoError;
}

OSStatus PMSessionSetCurrentPMPrinter(const PMPrintSession& printSession, const PMPrinter& printer)
{
    if (!printSession)
        return kPMInvalidPrintSession;
    // A null printer is refused, so once one is set the session always has a current printer.
    if (!printer)
        return kPMInvalidPrinter;
    printSession->current_printer = printer;
    return kPMNoError;
}

}
