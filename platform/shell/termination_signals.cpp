// See termination_signals.hpp for the model.
#include "platform/shell/termination_signals.hpp"

#include "platform/fd/unique_fd.hpp"
#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace platform::shell {

namespace {

constexpr log::Target LOG { "platform::shell" };
constexpr int SIGNALS[] = { SIGTERM, SIGINT, SIGHUP };

// The signal handler can reach nothing but these: the pipe's write end and whether a signal came already.
std::atomic<int> s_pipe_write { -1 };
std::atomic<bool> s_signalled { false };
std::atomic<bool> s_watching { false };

// The handler does only async-signal-safe work: an atomic exchange, a one-byte write, and on the
// fallback path sigaction and raise.
void on_signal(int number)
{
    // The write, sigaction and raise below may change errno while the interrupted code might be
    // reading it, so it is saved here and put back at the end.
    int saved_errno = errno;
    // The exchange tests and sets in one atomic step, so only one signal in the watch's life
    // reaches the pipe. Every later one, of any of the three kinds, takes the fallback path.
    if (s_signalled.exchange(true)) {
        // Blocked while this handler runs, so the re-raised signal lands right after it returns, with its default
        // action.
        struct sigaction fallback { };
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        ::sigaction(number, &fallback, nullptr);
        ::raise(number);
    } else {
        // SIGTERM, SIGINT and SIGHUP all fit in one byte. The watcher maps the byte back with
        // from_number. The pipe is non-blocking, so a full pipe makes the write fail instead of
        // stalling the handler, and the result is ignored.
        auto byte = static_cast<unsigned char>(number);
        (void)!::write(s_pipe_write.load(), &byte, 1);
    }
    errno = saved_errno;
}

// Any byte that is not one of the three numbers gives nullopt, and the watcher drops it.
std::optional<TerminationSignal> from_number(int number)
{
    switch (number) {
    case SIGTERM:
        return TerminationSignal::Terminate;
    case SIGINT:
        return TerminationSignal::Interrupt;
    case SIGHUP:
        return TerminationSignal::HangUp;
    }
    return std::nullopt;
}

}

std::string_view termination_signal_name(TerminationSignal signal)
{
    switch (signal) {
    case TerminationSignal::Terminate:
        return "SIGTERM";
    case TerminationSignal::Interrupt:
        return "SIGINT";
    case TerminationSignal::HangUp:
        return "SIGHUP";
    }
    // Reached only by a value outside the enumerators.
    return "SIGTERM";
}

// The index into previous and installed is the index into SIGNALS. The destructor restores only
// the entries marked installed.
struct TerminationSignalWatch::State {
    fd::UniqueFd pipe_read;
    fd::UniqueFd pipe_write;
    fd::UniqueFd stop;
    struct sigaction previous[std::size(SIGNALS)] {};
    bool installed[std::size(SIGNALS)] {};
    std::thread watcher;
};

TerminationSignalWatch::TerminationSignalWatch(std::unique_ptr<State> state) : m_state(std::move(state)) { }

std::expected<std::unique_ptr<TerminationSignalWatch>, std::string> TerminationSignalWatch::start(
    std::function<void(TerminationSignal)> deliver)
{
    // This returns before a watch exists, so s_watching stays claimed by the watch that already
    // runs.
    if (s_watching.exchange(true))
        return std::unexpected(std::string("termination signals are already watched by another application"));
    // From here on the destructor undoes whatever was set up, also on the error paths.
    auto watch = std::unique_ptr<TerminationSignalWatch>(new TerminationSignalWatch(std::make_unique<State>()));
    auto& state = *watch->m_state;

    int ends[2];
    // Non-blocking, so neither the handler's write nor the watcher's read can block. O_CLOEXEC
    // keeps the ends out of child processes.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(fmt::format("cannot create the signal pipe: {}", std::strerror(errno)));
    state.pipe_read.reset(ends[0]);
    state.pipe_write.reset(ends[1]);
    // The eventfd is used only to wake the watcher for shutdown; the destructor adds 1 to make it
    // readable.
    state.stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state.stop.valid())
        return std::unexpected(fmt::format("cannot create the signal watcher's stop signal: {}", std::strerror(errno)));

    try {
        // The thread captures raw descriptors by value. They stay open until the join in the
        // destructor, because the UniqueFd members of State are destroyed only after the
        // destructor's body.
        state.watcher
            = std::thread([read = state.pipe_read.get(), stop = state.stop.get(), deliver = std::move(deliver)] {
                  ::pthread_setname_np(::pthread_self(), "signal-watch");
                  for (;;) {
                      pollfd fds[2] = { { read, POLLIN, 0 }, { stop, POLLIN, 0 } };
                      if (::poll(fds, 2, -1) < 0) {
                          if (errno == EINTR)
                              continue;
                          LOG.error("The signal watcher stopped: {}", std::strerror(errno));
                          return;
                      }
                      // The stop request is checked before the pipe, so a signal byte still
                      // pending when the destructor asks to stop is not delivered.
                      if (fds[1].revents != 0)
                          return;
                      unsigned char byte = 0;
                      // A wake-up with no byte to read is retried.
                      if (::read(read, &byte, 1) != 1)
                          continue;
                      if (auto signal = from_number(byte))
                          log::guarded(
                              LOG, [&] { return fmt::format("Handing over {}", termination_signal_name(*signal)); },
                              [&] { deliver(*signal); });
                  }
              });
    } catch (std::system_error const& e) {
        // std::thread reports a failure to start by throwing system_error.
        return std::unexpected(fmt::format("cannot start the signal watcher: {}", e.what()));
    }

    // A previous watch may have seen a signal, so this resets the flag and the first signal of
    // this watch is delivered again.
    s_signalled = false;
    s_pipe_write = state.pipe_write.get();
    struct sigaction action { };
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    // The handled signal is not in sa_mask and SA_NODEFER is absent, so it stays blocked while
    // on_signal runs. The re-raise relies on this.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) {
        int number = SIGNALS[i];
        // The current disposition is saved before it is replaced, so the destructor can put it
        // back.
        if (::sigaction(number, nullptr, &state.previous[i]) != 0)
            return std::unexpected(
                fmt::format("cannot read the action of signal {}: {}", number, std::strerror(errno)));
        // A hang-up or interrupt ignored from the start was meant to be ignored (nohup, a background job): only a
        // termination request is always taken.
        if (number != SIGTERM && state.previous[i].sa_handler == SIG_IGN)
            continue;
        if (::sigaction(number, &action, nullptr) != 0)
            return std::unexpected(fmt::format("cannot catch signal {}: {}", number, std::strerror(errno)));
        // This is set only after sigaction succeeded, so an early return leaves the destructor to
        // undo only what was changed.
        state.installed[i] = true;
    }
    return watch;
}

// The order matters. Dispositions are restored first, so no new signal reaches on_signal. Then the
// thread stops. s_watching is released last, so a new start cannot overlap this teardown.
TerminationSignalWatch::~TerminationSignalWatch()
{
    auto& state = *m_state;
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i)
        if (state.installed[i])
            ::sigaction(SIGNALS[i], &state.previous[i], nullptr);
    s_pipe_write = -1;
    // It is not joinable when start returned an error before the thread was created.
    if (state.watcher.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(state.stop.get(), &one, sizeof one);
        state.watcher.join();
    }
    s_watching = false;
}

}
