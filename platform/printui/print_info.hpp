// The print-info object behind every print dialog, the page-layout dialog and the print panel.
//
// Model: a PrintInfo owns a print session, print settings and a page format (shared handles, so callers may keep
// them after the object is gone) and a copy of what the dialogs show, its attributes. Changes made straight to the
// PrintCore objects reach the attributes only through updateFromPMPageFormat / updateFromPMPrintSettings; a
// confirmed dialog writes its choice into both. Dialogs are modal and run on the user-interface thread; running one
// goes through modal_runner(), the seam that the program fills by what it links: platform::printui (GTK dialogs)
// or platform::printui_scripted (tests).
#pragma once

#include "platform/printcore/print_objects.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::printui {

using ModalResponse = long;
inline constexpr ModalResponse NSModalResponseCancel = 0;
inline constexpr ModalResponse NSModalResponseOK = 1;

using NSPrintPanelOptions = unsigned;
inline constexpr NSPrintPanelOptions NSPrintPanelShowsCopies = 1;
inline constexpr NSPrintPanelOptions NSPrintPanelShowsPageRange = 2;
inline constexpr NSPrintPanelOptions NSPrintPanelShowsPaperSize = 4;
inline constexpr NSPrintPanelOptions NSPrintPanelShowsOrientation = 8;
inline constexpr NSPrintPanelOptions NSPrintPanelShowsScaling = 16;

// What a dialog shows and lets the user change.
struct PrintInfoAttributes {
    std::optional<std::string> printer_id;
    printcore::PMPaper paper;
    printcore::PMOrientation orientation = printcore::kPMPortrait;
    double scale = 100.0;
    printcore::UInt32 copies = 1;
    bool collate = true;
    printcore::UInt32 first_page = 1;
    printcore::UInt32 last_page = printcore::kPMPrintAllPages;
    printcore::PMDuplexMode duplex = printcore::kPMDuplexNone;
};

class PrintInfo {
public:
    // A new object (never a shared one): a session on the local default printer, new settings, a new page format.
    [[nodiscard]] static std::shared_ptr<PrintInfo> create();
    PrintInfo(const PrintInfo&) = delete;
    PrintInfo& operator=(const PrintInfo&) = delete;

    [[nodiscard]] const printcore::PMPrintSession& pm_print_session() const { return m_session; }
    [[nodiscard]] const printcore::PMPrintSettings& pm_print_settings() const { return m_settings; }
    [[nodiscard]] const printcore::PMPageFormat& pm_page_format() const { return m_page_format; }

    void updateFromPMPageFormat();
    void updateFromPMPrintSettings();

    [[nodiscard]] const PrintInfoAttributes& attributes() const { return m_attributes; }
    // A confirmed dialog's choice, written into the PrintCore objects and then read back from them. A printer the
    // local server does not know leaves the session without a printer.
    void apply(const PrintInfoAttributes& chosen);

private:
    PrintInfo() = default;
    void read_printer();

    printcore::PMPrintSession m_session;
    printcore::PMPrintSettings m_settings;
    printcore::PMPageFormat m_page_format;
    PrintInfoAttributes m_attributes;
};

class PageLayout {
public:
    // NSModalResponseOK when the user confirmed.
    [[nodiscard]] ModalResponse runModalWithPrintInfo(PrintInfo& info);
};

class PrintPanel {
public:
    void setDefaultButtonTitle(std::string title) { m_default_button_title = std::move(title); }
    [[nodiscard]] const std::string& defaultButtonTitle() const { return m_default_button_title; }
    void setOptions(NSPrintPanelOptions options) { m_options = options; }
    [[nodiscard]] NSPrintPanelOptions options() const { return m_options; }

    // NSModalResponseOK when the user confirmed.
    [[nodiscard]] ModalResponse runModalWithPrintInfo(PrintInfo& info);

private:
    std::string m_default_button_title;
    NSPrintPanelOptions m_options = NSPrintPanelShowsCopies | NSPrintPanelShowsPageRange;
};

// Shows a dialog modally and, when the user confirms, applies the choice to `info`.
class ModalRunner {
public:
    virtual ~ModalRunner() = default;
    virtual ModalResponse run_page_layout(PrintInfo& info) = 0;
    virtual ModalResponse run_print_panel(const PrintPanel& panel, PrintInfo& info) = 0;
};

// Defined once per program by the dialog front end it links (see above).
[[nodiscard]] ModalRunner& modal_runner();

}
