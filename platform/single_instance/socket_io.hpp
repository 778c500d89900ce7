// Deadline-bounded reads and writes on a stream socket, for the guard's two sides.
//
// Each call waits with poll() until its deadline; a read can also be cut short by a wake-up descriptor becoming
// readable (the listener's stop signal). No state; callers own the descriptors.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace platform::single_instance {

using Clock = std::chrono::steady_clock;

enum class IoFailure { TimedOut, Closed, Woken, Error };

struct IoError {
    IoFailure kind;
    std::string text;
};

// Reads exactly `size` bytes. `wake_fd` may be -1.
[[nodiscard]] std::expected<std::string, IoError> read_exact(
    int fd, std::size_t size, Clock::time_point deadline, int wake_fd);
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::string_view data, Clock::time_point deadline);

}
