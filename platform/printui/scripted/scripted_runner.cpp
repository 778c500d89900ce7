// The scripted modal runner. See scripted_runner.hpp.
#include "platform/printui/scripted/scripted_runner.hpp"

namespace platform::printui {

// The scripted front end satisfies modal_runner with its single process-wide runner, so PageLayout
// and PrintPanel reach the script.
ModalRunner& modal_runner()
{
    return scripted::scripted_runner();
}

}

namespace platform::printui::scripted {

ModalResponse ScriptedRunner::answer(PrintInfo& info)
{
    // Once the script is used up, the dialog is cancelled and `info` is left untouched.
    if (answers.empty())
        return NSModalResponseCancel;
    Answer next = std::move(answers.front());
    answers.pop_front();
    if (next.response == NSModalResponseOK) {
        // The change edits a copy of what the dialog showed, and only an OK response applies it;
        // any other response leaves `info` as it was.
        PrintInfoAttributes chosen = info.attributes();
        if (next.change)
            next.change(chosen);
        info.apply(chosen);
    }
    return next.response;
}

ModalResponse ScriptedRunner::run_page_layout(PrintInfo& info)
{
    // Recorded before answering, so `shown` holds the attributes from before the scripted change.
    opened.push_back({ DialogKind::PageLayout, info.attributes(), {}, 0 });
    return answer(info);
}

ModalResponse ScriptedRunner::run_print_panel(const PrintPanel& panel, PrintInfo& info)
{
    opened.push_back({ DialogKind::PrintPanel, info.attributes(), panel.defaultButtonTitle(), panel.options() });
    return answer(info);
}

void ScriptedRunner::reset()
{
    answers.clear();
    opened.clear();
}

ScriptedRunner& scripted_runner()
{
    // A function-local static is built on first call, with initialisation that is thread-safe by
    // the language's rules.
    static ScriptedRunner runner;
    return runner;
}

}
