// The local print server over the CUPS scheduler that libcups finds (CUPS_SERVER, client.conf, the default socket).
//
// How PrintCore's notions map onto CUPS:
// - printer ID: the queue name; display name: "printer-info" when not empty, else the queue name;
// - make and model: "printer-make-and-model"; state: "printer-state" (3 idle, 4 processing, 5 stopped);
// - default: the user's default destination as lpstat reports it (LPDEST/PRINTER, lpoptions, then the scheduler's);
// - remote: the CUPS_PRINTER_REMOTE bit of "printer-type"; favorite: a queue the scheduler keeps (not discovered,
//   not temporary); PostScript capable: its PPD needs no filter, that is the printer reads PostScript itself;
// - MIME types: "document-format-supported";
// - papers: the queue's PPD sizes when it has a PPD, else the IPP "media-col-database". A PPD size gives the PPD
//   name, and its size and margins (from the imageable area) in points exactly as the PPD text writes them: libcups
//   reads them as floats, so the *PaperDimension and *ImageableArea lines are read again; where a line cannot be
//   read, or its numbers are not the ones libcups read, libcups' values stay;
// - paper IDs of PPD sizes (paper_ids.hpp): unique within a printer, and a size an ID states is the paper's own:
//   1. a keyword that libcups maps to a PWG size keeps that PWG name when the paper has that size within 1 mm, in
//      either orientation ("Letter" 612 x 792 -> "na_letter_8.5x11in"), and when no size before it took the name;
//   2. a variant, a keyword with a dot and a letter (".FB", ".Fullbleed", ".Duplex", ".Borderless"; "3.5x5" is
//      none), takes the PWG name of its base keyword as in 1 only when no plain size of the printer has that size
//      within 1 mm, wherever the plain size stands in the PPD: "4x6.Borderless" 288 x 432 alone ->
//      "na_index-4x6_4x6in", beside "4x6" or "w288h432" of 288 x 432 it falls to 3 (queues that lpadmin -m
//      everywhere makes for a printer without margins list every size as such a variant and no plain one);
//   3. every other size gets a PWG self-describing name from its keyword and its own size, in hundredths of a
//      millimetre, or inches when both sides are whole quarter inches ("8x10.FB" 589 x 731 ->
//      "custom_8x10-fb_207.79x257.88mm", "B5" 501 x 709 -> "custom_b5_176.74x250.12mm", "Letter.Fullbleed" beside
//      "Letter" -> "custom_letter-fullbleed_8.5x11in"); a name already taken gets "-2", "-3"... after the keyword part;
// - resolutions: the PPD's Resolution choices, else "printer-resolution-supported"; kPMNotImplemented with neither;
// - driver creator: 'CUPS' for a queue driven by a PPD, 'IPP ' for one without.
//
// Model: the server keeps nothing; every listing asks the scheduler anew over libcups' default connection of the
// calling thread. A printer holds the listing's attributes and fetches its PPD on the first question that needs it.
#pragma once

#include "platform/printcore/cups/cups_handles.hpp"
#include "platform/printcore/print_server.hpp"

namespace platform::printcore::cups {

// What the scheduler answered about one queue.
struct QueueAttributes {
    std::string name;
    std::optional<std::string> info;
    std::optional<std::string> make_and_model;
    std::optional<PMPrinterState> state;
    std::uint32_t type = 0;
    bool temporary = false;
    std::optional<std::vector<std::string>> document_formats;
    std::vector<PMResolution> resolutions;
};

// The printer groups of a CUPS-Get-Printers or Get-Printer-Attributes response, in response order; groups without
// a "printer-name" are skipped.
[[nodiscard]] std::vector<QueueAttributes> queues_from_response(ipp_t* response);

class CupsServer final : public PrintServer {
public:
    OSStatus create_printer_list(std::optional<std::vector<PMPrinter>>& out) override;
    [[nodiscard]] PMPrinter create_printer(std::string_view id) override;
    [[nodiscard]] PMPrinter default_printer() override;
};

}
