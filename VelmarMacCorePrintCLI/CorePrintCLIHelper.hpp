// printer-probe's command line and its printer listing.
//
// Model: runs once, synchronously, on the program's only thread. Everything goes to standard output, one message or
// document per line; nothing is read and nothing is written to standard error.
#pragma once

namespace VelmarMacCorePrintCLI {

class CorePrintCLIHelper {
public:
    CorePrintCLIHelper() = default;

    // Prints the local printers and their paper sizes as a pretty JSON array, or "No printers available" when the
    // printer list cannot be had.
    static void getPrinters();
};

// The program entry: argv[0] is the program path. Always answers exit status 0.
[[nodiscard]] int printCliMain(int argc, const char* const argv[]);

}
