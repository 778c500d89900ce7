// The print-info object and the two dialogs' entry points. See print_info.hpp for the model.
#include "platform/printui/print_info.hpp"

namespace platform::printui {

namespace pc = platform::printcore;

// Uses plain new because the default constructor is private, and std::make_shared could not reach
// it. The three create calls' results are discarded, and the attributes are then read back from
// whatever objects they left.
std::shared_ptr<PrintInfo> PrintInfo::create()
{
    std::shared_ptr<PrintInfo> info(new PrintInfo());
    (void)pc::PMCreateSession(info->m_session);
    (void)pc::PMCreatePrintSettings(info->m_settings);
    (void)pc::PMCreatePageFormat(info->m_page_format);
    // Fills the attributes from the new objects rather than leaving the struct defaults. Each
    // update also re-reads the session's current printer.
    info->updateFromPMPageFormat();
    info->updateFromPMPrintSettings();
    return info;
}

void PrintInfo::read_printer()
{
    pc::PMPrinter printer;
    // Any error from the session (no current printer) clears printer_id, so an id read earlier
    // does not survive.
    m_attributes.printer_id = pc::PMSessionGetCurrentPrinter(m_session, printer) == pc::kPMNoError
        ? pc::PMPrinterGetID(printer)
        : std::nullopt;
}

void PrintInfo::updateFromPMPageFormat()
{
    read_printer();
    (void)pc::PMGetPageFormatPaper(m_page_format, m_attributes.paper);
    (void)pc::PMGetOrientation(m_page_format, m_attributes.orientation);
    (void)pc::PMGetScale(m_page_format, m_attributes.scale);
}

void PrintInfo::updateFromPMPrintSettings()
{
    read_printer();
    (void)pc::PMGetCopies(m_settings, m_attributes.copies);
    // Seeded with the current attribute, so if the getter leaves its out-parameter untouched,
    // collate keeps its value.
    pc::Boolean collate = m_attributes.collate ? 1 : 0;
    (void)pc::PMGetCollate(m_settings, collate);
    m_attributes.collate = collate != 0;
    (void)pc::PMGetFirstPage(m_settings, m_attributes.first_page);
    (void)pc::PMGetLastPage(m_settings, m_attributes.last_page);
    (void)pc::PMGetDuplex(m_settings, m_attributes.duplex);
}

void PrintInfo::apply(const PrintInfoAttributes& chosen)
{
    // The session's printer is rebuilt only when the id changed; an empty id sets it to nullptr,
    // meaning no printer.
    if (chosen.printer_id != m_attributes.printer_id)
        m_session->current_printer = chosen.printer_id ? pc::PMPrinterCreateFromPrinterID(*chosen.printer_id) : nullptr;
    // The paper is written straight into the page format together with the chosen printer id, and
    // only when a paper was chosen.
    if (chosen.paper) {
        m_page_format->paper = chosen.paper;
        m_page_format->printer_id = chosen.printer_id;
    }
    // The setters refuse what makes no sense; such a value keeps what the object had.
    (void)pc::PMSetOrientation(m_page_format, chosen.orientation, pc::kPMUnlocked);
    (void)pc::PMSetScale(m_page_format, chosen.scale);
    (void)pc::PMSetCopies(m_settings, chosen.copies, pc::kPMUnlocked);
    (void)pc::PMSetCollate(m_settings, chosen.collate ? 1 : 0);
    (void)pc::PMSetFirstPage(m_settings, chosen.first_page, pc::kPMUnlocked);
    (void)pc::PMSetLastPage(m_settings, chosen.last_page, pc::kPMUnlocked);
    (void)pc::PMSetDuplex(m_settings, chosen.duplex);
    // Reading back after the setters makes the attributes match what the objects accepted. A
    // refused orientation, for example, shows the previous one, not the chosen one.
    updateFromPMPageFormat();
    updateFromPMPrintSettings();
}

ModalResponse PageLayout::runModalWithPrintInfo(PrintInfo& info)
{
    // PageLayout carries no settings of its own, so only `info` goes to the runner.
    return modal_runner().run_page_layout(info);
}

ModalResponse PrintPanel::runModalWithPrintInfo(PrintInfo& info)
{
    // The panel passes itself so the runner can read its default button title and options.
    return modal_runner().run_print_panel(*this, info);
}

}
