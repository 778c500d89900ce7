// Internal: catching SIGTERM, SIGINT and SIGHUP for one running application. Not part of the public shell API.
// SIGINT and SIGHUP that the process was started with ignored (nohup, a background job) stay ignored; SIGTERM is
// always caught.
//
// Model: signal dispositions belong to the process, so at most one watch exists at a time. The handler does only
// async-signal-safe work: the first signal is written to a pipe, which a watcher thread of the watch reads and hands
// to `deliver`; a later signal restores the default action and re-raises itself, which ends the process at once even
// when the main thread is stuck. The destructor stops the thread and puts back the dispositions it found. Handlers
// are reset by exec, so child processes start with the default actions.
#pragma once

#include "platform/shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform::shell {

class TerminationSignalWatch {
public:
    // `deliver` runs on the watcher thread, once, for the first signal.
    [[nodiscard]] static std::expected<std::unique_ptr<TerminationSignalWatch>, std::string> start(
        std::function<void(TerminationSignal)> deliver);

    ~TerminationSignalWatch();
    TerminationSignalWatch(const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator=(const TerminationSignalWatch&) = delete;

private:
    struct State;
    explicit TerminationSignalWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}
