// Test support: an in-memory print server whose printers answer exactly what a test sets, and record the calls made
// to them. Linked instead of platform::printcore, it is the program's local server.
//
// Model: one process-wide fake server (local_fake_server), set up by a test on its own thread before the code under
// test runs and reset between tests. Nothing here is synchronised.
#pragma once

#include "platform/printcore/print_objects.hpp"
#include "platform/printcore/print_server.hpp"

namespace platform::printcore::fake {

class FakePrinter final : public PrinterObject {
public:
    // Each answer as the printer gives it; an empty optional makes that call fail without writing its out-value.
    std::optional<std::string> id_answer;
    std::optional<std::string> name_answer;
    std::optional<std::string> make_and_model_answer;
    OSStatus resolution_count_status = kPMNoError;
    std::vector<PMResolution> resolutions;
    std::optional<PMPrinterState> state_answer;
    Boolean default_answer = 0;
    Boolean favorite_answer = 0;
    Boolean postscript_answer = 0;
    std::optional<Boolean> remote_answer;
    std::optional<OSType> creator_answer;
    std::optional<std::vector<std::string>> mime_types_answer;
    std::optional<std::vector<PMPaper>> papers_answer;

    // Every call, in order: its name, and for indexed calls the index ("indexed_resolution 2").
    std::vector<std::string> calls;

    std::optional<std::string> id() override;
    std::optional<std::string> name() override;
    OSStatus make_and_model(std::optional<std::string>& out) override;
    OSStatus resolution_count(UInt32& count) override;
    OSStatus indexed_resolution(UInt32 index, PMResolution& out) override;
    OSStatus state(PMPrinterState& out) override;
    Boolean is_default() override;
    Boolean is_favorite() override;
    Boolean is_postscript_capable() override;
    OSStatus is_remote(Boolean& out) override;
    OSStatus driver_creator(OSType& out) override;
    OSStatus mime_types(std::optional<std::vector<std::string>>& out) override;
    OSStatus paper_list(std::optional<std::vector<PMPaper>>& out) override;
};

class FakeServer final : public PrintServer {
public:
    OSStatus list_status = kPMNoError;
    // No value: the listing gives no array.
    std::optional<std::vector<std::shared_ptr<FakePrinter>>> printers = std::vector<std::shared_ptr<FakePrinter>> {};
    std::shared_ptr<FakePrinter> default_answer;

    OSStatus create_printer_list(std::optional<std::vector<PMPrinter>>& out) override;
    PMPrinter create_printer(std::string_view id) override;
    PMPrinter default_printer() override;

    // Back to an empty, reachable server.
    void reset();
};

[[nodiscard]] FakeServer& local_fake_server();

// A printer with an ID and a display name and nothing else set.
[[nodiscard]] std::shared_ptr<FakePrinter> make_printer(std::string id, std::optional<std::string> name);
// A paper with every field set.
[[nodiscard]] PMPaper make_paper(std::string id, std::string ppd_name, double width, double height,
    std::optional<std::string> printer_id = std::nullopt, PMPaperMargins margins = {});

}
