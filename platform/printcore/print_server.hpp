// What a print backend gives PrintCore: printer objects and the server that lists them.
//
// Model: the PM operations in printcore.hpp check their handles and forward to these virtual calls, so a backend only
// answers questions. Which server is "local" is decided when the program is linked: platform::printcore brings the
// CUPS server, platform::printcore_fake the in-memory fake; libraries link platform::printcore_core and leave the
// choice to the program. Same threading rule as the handles: one thread at a time per object.
#pragma once

#include "platform/printcore/printcore.hpp"

namespace platform::printcore {

class PrinterObject {
public:
    virtual ~PrinterObject() = default;
    PrinterObject() = default;
    PrinterObject(const PrinterObject&) = delete;
    PrinterObject& operator=(const PrinterObject&) = delete;

    [[nodiscard]] virtual std::optional<std::string> id() = 0;
    [[nodiscard]] virtual std::optional<std::string> name() = 0;
    virtual OSStatus make_and_model(std::optional<std::string>& out) = 0;
    virtual OSStatus resolution_count(UInt32& count) = 0;
    virtual OSStatus indexed_resolution(UInt32 index, PMResolution& out) = 0;
    virtual OSStatus state(PMPrinterState& out) = 0;
    [[nodiscard]] virtual Boolean is_default() = 0;
    [[nodiscard]] virtual Boolean is_favorite() = 0;
    [[nodiscard]] virtual Boolean is_postscript_capable() = 0;
    virtual OSStatus is_remote(Boolean& out) = 0;
    virtual OSStatus driver_creator(OSType& out) = 0;
    virtual OSStatus mime_types(std::optional<std::vector<std::string>>& out) = 0;
    virtual OSStatus paper_list(std::optional<std::vector<PMPaper>>& out) = 0;
};

class PrintServer {
public:
    virtual ~PrintServer() = default;
    PrintServer() = default;
    PrintServer(const PrintServer&) = delete;
    PrintServer& operator=(const PrintServer&) = delete;

    virtual OSStatus create_printer_list(std::optional<std::vector<PMPrinter>>& out) = 0;
    [[nodiscard]] virtual PMPrinter create_printer(std::string_view id) = 0;
    [[nodiscard]] virtual PMPrinter default_printer() = 0;
};

// Defined once per program by the backend it links (see above).
[[nodiscard]] PrintServer& local_print_server();

}
