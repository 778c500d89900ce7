// Test support: a modal runner that shows nothing. Each dialog is recorded as it was opened and answered from a
// script; with the script used up, a dialog is cancelled. Linked instead of platform::printui.
//
// Model: one process-wide runner (scripted_runner), set up by a test on the thread that then opens the dialogs.
#pragma once

#include "platform/printui/print_info.hpp"

#include <deque>
#include <functional>
#include <vector>

namespace platform::printui::scripted {

enum class DialogKind { PageLayout, PrintPanel };

struct OpenedDialog {
    DialogKind kind;
    PrintInfoAttributes shown; // what the dialog showed when it opened
    std::string default_button_title;
    NSPrintPanelOptions options = 0;
};

struct Answer {
    ModalResponse response = NSModalResponseCancel;
    // For a confirmed dialog: what the user changed before confirming.
    std::function<void(PrintInfoAttributes&)> change;
};

class ScriptedRunner final : public ModalRunner {
public:
    std::deque<Answer> answers;
    std::vector<OpenedDialog> opened;

    ModalResponse run_page_layout(PrintInfo& info) override;
    ModalResponse run_print_panel(const PrintPanel& panel, PrintInfo& info) override;
    void reset();

private:
    ModalResponse answer(PrintInfo& info);
};

[[nodiscard]] ScriptedRunner& scripted_runner();

}
