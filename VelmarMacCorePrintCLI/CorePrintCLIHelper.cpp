// The printer listing and the command line. See CorePrintCLIHelper.hpp for the model.
#include "VelmarMacCorePrintCLI/CorePrintCLIHelper.hpp"

#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace VelmarMacCorePrintCLI {

namespace {

using VelmarMacCorePrintLib::VelmarMacCorePrintApiHelper;

// Writes the bytes of the view directly, so the text needs no terminating null, then a newline,
// and flushes at once so each message or document reaches standard output before the program goes
// on.
void print_line(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A paper object, or none for a paper the listing cannot name or measure.
std::optional<nlohmann::json> paper_object(const VelmarMacCorePrintLib::PMPaperInfo& paper)
{
    // All four values are needed: a paper missing any one of them is dropped from the listing
    // entirely rather than written as a partial object.
    if (!paper.paperId || !paper.paperName || !paper.widthInches || !paper.heightInches)
        return std::nullopt;
    // The name joins ID and display name, so an ID "A4" with the name "ISO A4" is listed as "A4
    // (ISO A4)"; width and height are the inch values.
    return nlohmann::json {
        { "name", *paper.paperId + " (" + *paper.paperName + ")" },
        { "width", *paper.widthInches },
        { "height", *paper.heightInches },
    };
}

}

void CorePrintCLIHelper::getPrinters()
{
    const VelmarMacCorePrintLib::PrinterList list = VelmarMacCorePrintApiHelper::getPrinterList();
    // Only a listing that produced no printer vector gives this message; an empty vector goes on
    // and prints "[]".
    if (!list.printers) {
        print_line("No printers available");
        return;
    }

    nlohmann::json document = nlohmann::json::array();
    for (const auto& printer : *list.printers) {
        // Printers without a name are skipped before makePrinterInfo queries PrintCore for
        // everything else about them.
        if (!platform::printcore::PMPrinterGetName(printer))
            continue;
        const VelmarMacCorePrintLib::PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
        // A printer without an ID cannot be named in the document.
        if (!info.printerID)
            continue;
        nlohmann::json papers = nlohmann::json::array();
        // A printer with no paper list still appears, with "paperSizes" as an empty array.
        for (const auto& paper : info.paperList.value_or(std::vector<VelmarMacCorePrintLib::PMPaperInfo> {}))
            if (auto object = paper_object(paper))
                papers.push_back(std::move(*object));
        document.push_back({
            { "name", *info.printerID },
            { "isDefault", info.isDefaultPrinter.value_or(false) },
            { "paperSizes", std::move(papers) },
        });
    }

    std::string text;
    try {
        // Two-space indent with non-ASCII left as is; the strict handler throws on any string that
        // is not valid UTF-8, and then the library's error message is printed in place of the
        // document.
        text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        print_line(error.what());
        return;
    }
    print_line(text);
}

// Only argv[1] is looked at, and extra arguments are ignored; every path answers 0, including no
// arguments and an unknown command.
int printCliMain(int argc, const char* const argv[])
{
    if (argc < 2) {
        print_line("No args provided. Exiting!");
        return 0;
    }
    if (std::string_view(argv[1]) == "get-printers") {
        CorePrintCLIHelper::getPrinters();
        return 0;
    }
    print_line("Unknown args! Exiting!");
    return 0;
}

}
