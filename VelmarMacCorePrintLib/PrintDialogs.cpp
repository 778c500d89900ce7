// The print dialogs. Each runs on a new print-info object, modally on the user-interface thread; a confirmed dialog
// answers that object's session, settings and page format.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/printui/print_info.hpp"

namespace VelmarMacCorePrintLib {

namespace pc = platform::printcore;
namespace ui = platform::printui;

namespace {

// The panel shows the copies, paper size, orientation and scaling controls.
constexpr ui::NSPrintPanelOptions kPanelOptions = ui::NSPrintPanelShowsCopies | ui::NSPrintPanelShowsPaperSize
    | ui::NSPrintPanelShowsOrientation | ui::NSPrintPanelShowsScaling;

// Any response but OK, such as a cancel, answers nothing; otherwise the three handles are read
// from the same print-info object the dialog ran on, so they carry the user's choices.
DialogResult answer(ui::ModalResponse response, const ui::PrintInfo& info)
{
    if (response != ui::NSModalResponseOK)
        return std::nullopt;
    return PrintObjects { info.pm_print_session(), info.pm_print_settings(), info.pm_page_format() };
}

DialogResult run_panel(ui::PrintInfo& info)
{
    ui::PrintPanel panel;
    panel.setDefaultButtonTitle("Save");
    panel.setOptions(kPanelOptions);
    return answer(panel.runModalWithPrintInfo(info), info);
}

}

DialogResult VelmarMacCorePrintApiHelper::runPageLayout()
{
    // Each call starts from a new print-info object, so nothing chosen in an earlier dialog
    // carries over.
    const auto info = ui::PrintInfo::create();
    ui::PageLayout layout;
    return answer(layout.runModalWithPrintInfo(*info), *info);
}

DialogResult VelmarMacCorePrintApiHelper::runPrintPanel()
{
    const auto info = ui::PrintInfo::create();
    return run_panel(*info);
}

DialogResult VelmarMacCorePrintApiHelper::runPresetPrintPanel()
{
    const auto info = ui::PrintInfo::create();
    (void)pc::PMSetOrientation(info->pm_page_format(), pc::kPMLandscape, pc::kPMUnlocked);
    (void)pc::PMSetScale(info->pm_page_format(), 72.0);
    info->updateFromPMPageFormat();
    (void)pc::PMSetCopies(info->pm_print_settings(), 3, pc::kPMUnlocked);
    (void)pc::PMSetCollate(info->pm_print_settings(), 1);
    info->updateFromPMPrintSettings();
    return run_panel(*info);
}

}
