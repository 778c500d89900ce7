// The printer and paper operations: handle checks in front of the backend's answers. Stateless.
#include "platform/printcore/print_server.hpp"

#include <langinfo.h>

namespace platform::printcore {

// A null server is kPMServerLocal, so the linked backend's server answers. The backend fills a
// local list, and printerList is replaced only when a list came back, so a failed call leaves the
// caller's list as it was. The backend's status is passed on unchanged, even when it is non-zero
// and a list was produced.
OSStatus PMServerCreatePrinterList(PMServer server, std::optional<std::vector<PMPrinter>>& printerList)
{
    PrintServer& target = server ? *server : local_print_server();
    std::optional<std::vector<PMPrinter>> list;
    OSStatus status = target.create_printer_list(list);
    if (list)
        printerList = std::move(list);
    return status;
}

PMPrinter PMPrinterCreateFromPrinterID(std::string_view printerID)
{
    // An empty ID answers no printer without asking the server.
    if (printerID.empty())
        return nullptr;
    return local_print_server().create_printer(printerID);
}

std::optional<std::string> PMPrinterGetID(const PMPrinter& printer)
{
    // A null printer answers no ID. It gives no status, so a caller cannot tell a null handle from
    // a printer without an ID.
    return printer ? printer->id() : std::nullopt;
}

std::optional<std::string> PMPrinterGetName(const PMPrinter& printer)
{
    return printer ? printer->name() : std::nullopt;
}

OSStatus PMPrinterGetMakeAndModelName(const PMPrinter& printer, std::optional<std::string>& makeAndModel)
{
    // Each printer query below answers kPMInvalidParameter for a null handle. Otherwise the
    // backend both writes the out-value and chooses the status.
    return printer ? printer->make_and_model(makeAndModel) : kPMInvalidParameter;
}

OSStatus PMPrinterGetPrinterResolutionCount(const PMPrinter& printer, UInt32& count)
{
    return printer ? printer->resolution_count(count) : kPMInvalidParameter;
}

OSStatus PMPrinterGetIndexedPrinterResolution(const PMPrinter& printer, UInt32 index, PMResolution& resolution)
{
    return printer ? printer->indexed_resolution(index, resolution) : kPMInvalidParameter;
}

OSStatus PMPrinterGetState(const PMPrinter& printer, PMPrinterState& state)
{
    return printer ? printer->state(state) : kPMInvalidParameter;
}

Boolean PMPrinterIsDefault(const PMPrinter& printer)
{
    // The yes/no queries answer 0 for a null printer, the same as a printer that says no.
    return printer ? printer->is_default() : 0;
}

Boolean PMPrinterIsFavorite(const PMPrinter& printer)
{
    return printer ? printer->is_favorite() : 0;
}

Boolean PMPrinterIsPostScriptCapable(const PMPrinter& printer)
{
    return printer ? printer->is_postscript_capable() : 0;
}

OSStatus PMPrinterIsRemote(const PMPrinter& printer, Boolean& isRemote)
{
    return printer ? printer->is_remote(isRemote) : kPMInvalidParameter;
}

OSStatus PMPrinterGetDriverCreator(const PMPrinter& printer, OSType& creator)
{
    return printer ? printer->driver_creator(creator) : kPMInvalidParameter;
}

OSStatus PMPrinterGetMimeTypes(
    const PMPrinter& printer, const PMPrintSettings&, std::optional<std::vector<std::string>>& mimeTypes)
{
    // The settings argument is unnamed and never read.
    return printer ? printer->mime_types(mimeTypes) : kPMInvalidParameter;
}

OSStatus PMPrinterGetPaperList(const PMPrinter& printer, std::optional<std::vector<PMPaper>>& paperList)
{
    return printer ? printer->paper_list(paperList) : kPMInvalidParameter;
}

namespace {

// A paper text the backend does not have is a failed call that writes nothing.
OSStatus read_text(
    const PMPaper& paper, const std::optional<std::string> Paper::*field, std::optional<std::string>& out)
{
    // The member pointer picks which optional text of the paper is read, so the three paper-text
    // getters share one path.
    if (!paper)
        return kPMInvalidParameter;
    // A text the backend left empty fails with kPMGeneralError, and the out-value is not written.
    if (!((*paper).*field))
        return kPMGeneralError;
    out = (*paper).*field;
    return kPMNoError;
}

}

OSStatus PMPaperGetPPDPaperName(const PMPaper& paper, std::optional<std::string>& paperName)
{
    return read_text(paper, &Paper::ppd_name, paperName);
}

OSStatus PMPaperGetID(const PMPaper& paper, std::optional<std::string>& paperID)
{
    return read_text(paper, &Paper::id, paperID);
}

OSStatus PMPaperGetPrinterID(const PMPaper& paper, std::optional<std::string>& printerID)
{
    return read_text(paper, &Paper::printer_id, printerID);
}

OSStatus PMPaperGetWidth(const PMPaper& paper, double& width)
{
    if (!paper)
        return kPMInvalidParameter;
    // Width, height and margins have no empty state. They are written for any non-null paper, as 0
    // when the backend gave nothing.
    width = paper->width;
    return kPMNoError;
}

OSStatus PMPaperGetHeight(const PMPaper& paper, double& height)
{
    if (!paper)
        return kPMInvalidParameter;
    height = paper->height;
    return kPMNoError;
}

OSStatus PMPaperGetMargins(const PMPaper& paper, PMPaperMargins& margins)
{
    if (!paper)
        return kPMInvalidParameter;
    margins = paper->margins;
    return kPMNoError;
}

OSStatus PMPaperCreateCustom(const PMPrinter& printer, std::string_view id, std::string_view name, double width,
    double height, const PMPaperMargins& margins, PMPaper& paper)
{
    // Written as !(x > 0) so that NaN fails too: NaN > 0 is false. Zero and negative sizes fail
    // the same way.
    if (id.empty() || !(width > 0) || !(height > 0))
        return kPMInvalidParameter;
    Paper made;
    made.id = std::string(id);
    // An empty name falls back to the ID: id "x" with name "" gives ppd_name "x".
    made.ppd_name = std::string(name.empty() ? id : name);
    // A null printer gives no printer ID, so the paper belongs to no printer.
    made.printer_id = PMPrinterGetID(printer);
    made.width = width;
    made.height = height;
    made.margins = margins;
    // `paper` is written only here, after every check has passed.
    paper = std::make_shared<const Paper>(std::move(made));
    return kPMNoError;
}

PMPaper default_paper()
{
    // glibc answers LC_PAPER's size in millimetres through the pointer-sized result.
    union {
        char* string;
        unsigned int word;
    } width {}, height {};
    width.string = nl_langinfo(_NL_PAPER_WIDTH);
    height.string = nl_langinfo(_NL_PAPER_HEIGHT);
    Paper paper;
    // The locale's width and height words are compared with 216 by 279. Any other pair, including
    // no answer at all, falls through to A4.
    if (width.word == 216 && height.word == 279) {
        paper.id = "na_letter_8.5x11in";
        paper.ppd_name = "Letter";
        // 8.5 by 11 inches at 72 points per inch.
        paper.width = 612;
        paper.height = 792;
    } else {
        paper.id = "iso_a4_210x297mm";
        paper.ppd_name = "A4";
        // Millimetres to points: 210 × 72 / 25.4 ≈ 595.28, and 297 gives ≈ 841.89.
        paper.width = 210.0 * 72.0 / 25.4;
        paper.height = 297.0 * 72.0 / 25.4;
    }
    return std::make_shared<const Paper>(std::move(paper));
}

}
