// The printing library's operations: static members of a type that only serves as their namespace.
//
// Model: nothing is kept between calls. Handles given to an operation are borrowed, neither kept nor released;
// records are copies. PrintCore statuses are ignored except where an operation answers one. Which threads may use
// PrintCore is PrintCore's rule (one thread at a time per handle).
#pragma once

#include "VelmarMacCorePrintLib/PrintDictionary.hpp"
#include "VelmarMacCorePrintLib/PrintRecords.hpp"

#include "platform/printcore/print_objects.hpp"

#include <optional>
#include <string>
#include <vector>

namespace VelmarMacCorePrintLib {

using platform::printcore::OSStatus;
using platform::printcore::PMPageFormat;
using platform::printcore::PMPaper;
using platform::printcore::PMPrinter;
using platform::printcore::PMPrintSession;
using platform::printcore::PMPrintSettings;

// The answer of getPrinterList: the listing's status, the printers (the caller's), and their display names.
struct PrinterList {
    OSStatus status = 0;
    std::optional<std::vector<PMPrinter>> printers;
    std::optional<std::vector<std::string>> names;
};

// What a print dialog answers: the print-info object's session, settings and page format when the user
// confirmed, nothing otherwise. The caller holds the three handles; they outlive the dialog.
struct PrintObjects {
    PMPrintSession session;
    PMPrintSettings settings;
    PMPageFormat pageFormat;
};
using DialogResult = std::optional<PrintObjects>;

// What loadSettings answers: all three saved values, the settings and page format new and the caller's.
struct SavedPrintSettings {
    std::string printerID;
    PMPrintSettings settings;
    PMPageFormat pageFormat;
};

struct VelmarMacCorePrintApiHelper {
    VelmarMacCorePrintApiHelper() = delete;

    [[nodiscard]] static PrinterList getPrinterList();
    [[nodiscard]] static PMPrinterInfo makePrinterInfo(const PMPrinter& printer);
    [[nodiscard]] static std::vector<PMPaperInfo> makePaperList(const PMPrinter& printer);
    [[nodiscard]] static PMPaperInfo makePaperInfo(const PMPaper& paper);
    [[nodiscard]] static PaperSizes makePaperSizes(const std::string& name, double width, double height);

    [[nodiscard]] static PrintDictionary pageFormatDictionary(const PMPageFormat& pageFormat);
    [[nodiscard]] static PrintDictionary currentPrinterDictionary(const PMPrintSession& printSession);
    [[nodiscard]] static PrintDictionary printSettingsDictionary(const PMPrintSettings& printSettings);

    // Saved print preferences in the current application's preferences, under prefix + "kPrinterIDKey",
    // "kPrintSettingsKey" and "kPageFormatKey".
    [[nodiscard]] static OSStatus saveSettings(const PMPrintSession& session, const PMPrintSettings& settings,
        const PMPageFormat& pageFormat, const std::string& prefix);
    [[nodiscard]] static std::optional<SavedPrintSettings> loadSettings(const std::string& prefix);
    [[nodiscard]] static bool printerExists(const std::string& printerID);

    // The dialogs, modal on the user-interface thread. They live in VelmarMacCorePrintLibDialogs, which a program
    // links together with a dialog front end (platform::printui).
    [[nodiscard]] static DialogResult runPageLayout();
    [[nodiscard]] static DialogResult runPrintPanel();
    [[nodiscard]] static DialogResult runPresetPrintPanel();
};

}
