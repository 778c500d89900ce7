// Printer and paper records, and the printer list. Stateless; PrintCore is asked in the order the records are
// documented to be filled, each out-value starting from the value a failing call leaves.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

namespace VelmarMacCorePrintLib {

namespace pc = platform::printcore;

namespace {

// printf's "%c" of a creator code: the character of its low 8 bits. 0 gives no character; 128 to 255 are read as
// Latin-1 so that the text stays valid UTF-8.
std::string creator_character(pc::OSType creator)
{
    // Only the low 8 bits are used, so a creator of 0x54455854 gives "T".
    const unsigned char low = creator & 0xFF;
    if (low == 0)
        return {};
    if (low < 0x80)
        return std::string(1, static_cast<char>(low));
    // Two-byte UTF-8 form: 0xE9 gives 0xC3 0xA9, which is "é".
    return { static_cast<char>(0xC0 | (low >> 6)), static_cast<char>(0x80 | (low & 0x3F)) };
}

}

PrinterList VelmarMacCorePrintApiHelper::getPrinterList()
{
    PrinterList answer;
    std::optional<std::vector<PMPrinter>> printers;
    // The listing's status is kept even when no printers come back; then printers and names both
    // stay absent.
    answer.status = pc::PMServerCreatePrinterList(pc::kPMServerLocal, printers);
    if (!printers)
        return answer;
    std::vector<std::string> names;
    // Names are gathered only for non-null handles that have a name, so names can be shorter than
    // printers and their indices need not line up.
    for (const PMPrinter& printer : *printers) {
        // An empty slot is skipped like a printer without a name.
        if (!printer)
            continue;
        if (std::optional<std::string> name = pc::PMPrinterGetName(printer))
            names.push_back(std::move(*name));
    }
    // The vector is handed on whole, null slots included.
    answer.printers = std::move(printers);
    answer.names = std::move(names);
    return answer;
}

PMPrinterInfo VelmarMacCorePrintApiHelper::makePrinterInfo(const PMPrinter& printer)
{
    std::optional<std::string> printerID = pc::PMPrinterGetID(printer);
    std::optional<std::string> printerName = pc::PMPrinterGetName(printer);
    std::optional<std::string> model;
    (void)pc::PMPrinterGetMakeAndModelName(printer, model);

    std::vector<PMResolution> resolutions;
    pc::UInt32 count = 0;
    // Resolution indexes run from 1 to count; a printer whose count is not implemented gets an
    // empty list, and a failing indexed lookup adds a zeroed resolution.
    if (pc::PMPrinterGetPrinterResolutionCount(printer, count) != pc::kPMNotImplemented) {
        for (pc::UInt32 index = 1; index <= count; ++index) {
            PMResolution resolution {};
            (void)pc::PMPrinterGetIndexedPrinterResolution(printer, index, resolution);
            resolutions.push_back(resolution);
        }
    }

    pc::PMPrinterState state = 0;
    (void)pc::PMPrinterGetState(printer, state);
    const bool isDefault = pc::PMPrinterIsDefault(printer) != 0;
    const bool isFavorite = pc::PMPrinterIsFavorite(printer) != 0;
    const bool isPostscript = pc::PMPrinterIsPostScriptCapable(printer) != 0;
    pc::Boolean remote = 0;
    (void)pc::PMPrinterIsRemote(printer, remote);
    pc::OSType creator = 0;
    (void)pc::PMPrinterGetDriverCreator(printer, creator);
    std::optional<std::vector<std::string>> mimeTypes;
    (void)pc::PMPrinterGetMimeTypes(printer, nullptr, mimeTypes);

    // The OS type is the creator's single character, and is empty when the creator stays 0.
    PMPrinterInfo info(creator_character(creator));
    info.printerID = std::move(printerID);
    info.printerName = std::move(printerName);
    info.model = std::move(model);
    info.resolutionList = std::move(resolutions);
    info.printerState = state;
    info.isDefaultPrinter = isDefault;
    info.isFavoritePrinter = isFavorite;
    info.isPostscriptCapable = isPostscript;
    info.isRemote = remote != 0;
    info.mimeTypes = mimeTypes.value_or(std::vector<std::string> {});
    // The paper list is always set, and empty when PrintCore has none.
    info.paperList = makePaperList(printer);
    return info;
}

std::vector<PMPaperInfo> VelmarMacCorePrintApiHelper::makePaperList(const PMPrinter& printer)
{
    std::vector<PMPaperInfo> papers;
    std::optional<std::vector<PMPaper>> list;
    (void)pc::PMPrinterGetPaperList(printer, list);
    if (!list)
        return papers;
    // Null paper handles are skipped, so the result can be shorter than the reserved size.
    papers.reserve(list->size());
    for (const PMPaper& paper : *list)
        if (paper)
            papers.push_back(makePaperInfo(paper));
    return papers;
}

PMPaperInfo VelmarMacCorePrintApiHelper::makePaperInfo(const PMPaper& paper)
{
    PMPaperInfo info;
    (void)pc::PMPaperGetPPDPaperName(paper, info.paperName);
    (void)pc::PMPaperGetID(paper, info.paperId);
    double width = 0;
    (void)pc::PMPaperGetWidth(paper, width);
    info.widthPixels = width;
    // Sizes are in points at 72 per inch, so a width of 612 gives 8.5 inches; a failing call
    // leaves 0 for both units.
    info.widthInches = width / 72.0;
    double height = 0;
    (void)pc::PMPaperGetHeight(paper, height);
    info.heightPixels = height;
    info.heightInches = height / 72.0;
    PMRect margins {};
    (void)pc::PMPaperGetMargins(paper, margins);
    info.paperMargins = margins;
    std::optional<std::string> printerID;
    (void)pc::PMPaperGetPrinterID(paper, printerID);
    // A paper without a printer ID gets an empty string, not an absent field.
    info.printerIDCFString = printerID.value_or("");
    return info;
}

PaperSizes VelmarMacCorePrintApiHelper::makePaperSizes(const std::string& name, double width, double height)
{
    return PaperSizes(name, width, height);
}

}
