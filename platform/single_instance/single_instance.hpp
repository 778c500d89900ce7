// The single-instance guard: at most one running instance per user and identifier.
//
// Model: `acquire` runs on the caller's thread (the main thread, as the first plugin setup). The first instance holds
// an flock on "<runtime dir>/<identifier>.lock" and listens on "<runtime dir>/<identifier>.sock". A later launch
// finds the lock held, sends its arguments and working directory over the socket, waits for the acknowledgement and
// ends its process with status 0 inside `acquire`; it never becomes a second running instance, even when the running
// one does not answer in time (then a line on standard error says so). A socket left behind by a crashed instance is
// harmless: the lock died with its process, so the next launch removes the socket and binds anew.
//
// The guard owns a listener thread that accepts one hand-over at a time from peers of our own user and calls the
// callback on that thread. `release` (restart) and the destructor stop the thread, remove the socket and drop the
// lock. Every descriptor is close-on-exec, so child processes never inherit the lock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::single_instance {

// Called on the listener thread with the second launch's argument list and working directory (bytes as that process
// saw them). An exception escaping it is logged and the listener carries on.
using SecondInstanceCallback = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

struct GuardOptions {
    // Bounds a second launch's whole hand-over: reaching the running instance, sending, and its acknowledgement.
    std::chrono::milliseconds hand_over_timeout { 2000 };
    // How long the running instance waits for a connected peer's message before dropping it.
    std::chrono::milliseconds receive_timeout { 2000 };
    // Ends a second launch with the given status. Empty: flush stdio and _exit.
    std::function<void(int status)> exit_process;
    // Where the socket and lock live. Empty: the user's runtime directory (platform/runtime_dir).
    std::string runtime_dir;
};

class SingleInstanceGuard {
public:
    // As the first instance: the held guard. As a later launch: hands over and calls `exit_process(0)`, which by
    // default does not return; should it return, the result is an error saying how the hand-over went.
    // Errors: an unusable identifier or runtime directory, a lock or socket that cannot be set up.
    [[nodiscard]] static std::expected<SingleInstanceGuard, std::string> acquire(
        std::string_view identifier, SecondInstanceCallback on_second_instance, GuardOptions options = {});

    SingleInstanceGuard(SingleInstanceGuard&&) noexcept;
    SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();

    // Stops listening, removes the socket and drops the lock, so that a process started next becomes the running
    // instance. Idempotent. Safe to call from the callback itself.
    void release();
    [[nodiscard]] bool is_held() const;
    [[nodiscard]] std::string socket_path() const;

private:
    struct State;
    explicit SingleInstanceGuard(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

}
