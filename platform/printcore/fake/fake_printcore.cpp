// The in-memory fake print server. See fake_printcore.hpp.
#include "platform/printcore/fake/fake_printcore.hpp"

#include <fmt/format.h>

namespace platform::printcore {

// With this file linked, the program's local server is the process-wide fake.
PrintServer& local_print_server()
{
    return fake::local_fake_server();
}

}

namespace platform::printcore::fake {

namespace {

// An unset answer fails with kPMGeneralError and leaves `out` untouched.
template<typename T>
OSStatus answer(const std::optional<T>& value, T& out)
{
    if (!value)
        return kPMGeneralError;
    out = *value;
    return kPMNoError;
}

}

std::optional<std::string> FakePrinter::id()
{
    // Each call is recorded before it answers, so calls that fail are listed too.
    calls.emplace_back("id");
    return id_answer;
}

std::optional<std::string> FakePrinter::name()
{
    calls.emplace_back("name");
    return name_answer;
}

OSStatus FakePrinter::make_and_model(std::optional<std::string>& out)
{
    calls.emplace_back("make_and_model");
    if (!make_and_model_answer)
        return kPMGeneralError;
    out = make_and_model_answer;
    return kPMNoError;
}

OSStatus FakePrinter::resolution_count(UInt32& count)
{
    calls.emplace_back("resolution_count");
    // The status is returned as set; the count is written only when it is kPMNoError.
    if (resolution_count_status != kPMNoError)
        return resolution_count_status;
    count = static_cast<UInt32>(resolutions.size());
    return kPMNoError;
}

OSStatus FakePrinter::indexed_resolution(UInt32 index, PMResolution& out)
{
    // Indices are 1-based: index 1 gives resolutions[0], while 0 or anything past the list size
    // gives kPMValueOutOfRange and writes nothing.
    calls.push_back(fmt::format("indexed_resolution {}", index));
    if (index < 1 || index > resolutions.size())
        return kPMValueOutOfRange;
    out = resolutions[index - 1];
    return kPMNoError;
}

OSStatus FakePrinter::state(PMPrinterState& out)
{
    calls.emplace_back("state");
    return answer(state_answer, out);
}

Boolean FakePrinter::is_default()
{
    calls.emplace_back("is_default");
    return default_answer;
}

Boolean FakePrinter::is_favorite()
{
    calls.emplace_back("is_favorite");
    return favorite_answer;
}

Boolean FakePrinter::is_postscript_capable()
{
    calls.emplace_back("is_postscript_capable");
    return postscript_answer;
}

OSStatus FakePrinter::is_remote(Boolean& out)
{
    calls.emplace_back("is_remote");
    return answer(remote_answer, out);
}

OSStatus FakePrinter::driver_creator(OSType& out)
{
    calls.emplace_back("driver_creator");
    return answer(creator_answer, out);
}

OSStatus FakePrinter::mime_types(std::optional<std::vector<std::string>>& out)
{
    calls.emplace_back("mime_types");
    if (!mime_types_answer)
        return kPMGeneralError;
    out = mime_types_answer;
    return kPMNoError;
}

OSStatus FakePrinter::paper_list(std::optional<std::vector<PMPaper>>& out)
{
    calls.emplace_back("paper_list");
    if (!papers_answer)
        return kPMGeneralError;
    out = papers_answer;
    return kPMNoError;
}

OSStatus FakeServer::create_printer_list(std::optional<std::vector<PMPrinter>>& out)
{
    // The handles share the FakePrinter objects; `out` is written whenever a list is set, even
    // when list_status reports an error, and is left untouched when there is no list.
    if (printers)
        out = std::vector<PMPrinter>(printers->begin(), printers->end());
    return list_status;
}

PMPrinter FakeServer::create_printer(std::string_view id)
{
    if (!printers)
        return nullptr;
    // Returns the first printer whose ID matches; a printer without an ID never matches, and this
    // lookup records no call.
    for (const auto& printer : *printers)
        if (printer->id_answer == id)
            return printer;
    return nullptr;
}

PMPrinter FakeServer::default_printer()
{
    return default_answer;
}

void FakeServer::reset()
{
    list_status = kPMNoError;
    // The old printers are dropped along with their recorded calls.
    printers = std::vector<std::shared_ptr<FakePrinter>> {};
    default_answer = nullptr;
}

FakeServer& local_fake_server()
{
    // Created on first use and shared by every caller in the process.
    static FakeServer server;
    return server;
}

std::shared_ptr<FakePrinter> make_printer(std::string id, std::optional<std::string> name)
{
    auto printer = std::make_shared<FakePrinter>();
    printer->id_answer = std::move(id);
    printer->name_answer = std::move(name);
    return printer;
}

PMPaper make_paper(std::string id, std::string ppd_name, double width, double height,
    std::optional<std::string> printer_id, PMPaperMargins margins)
{
    Paper paper;
    paper.id = std::move(id);
    paper.ppd_name = std::move(ppd_name);
    paper.printer_id = std::move(printer_id);
    paper.width = width;
    paper.height = height;
    paper.margins = margins;
    // The paper is shared immutable, so it cannot be changed once made.
    return std::make_shared<const Paper>(std::move(paper));
}

}
