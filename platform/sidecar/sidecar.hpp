// The child-process (sidecar) service: starts a program that lies beside the running executable and delivers its
// standard output and error as line events.
//
// Model: `spawn_sidecar_process` starts the child with posix_spawn. Its standard input is a pipe whose writing end is
// closed right after the start, so the child sees the end of its input at once; its standard output and error are
// pipes, each read by a thread of the service. A third thread of the service reaps the child as soon as it ends (no
// zombie stays, whoever holds the pipes), then waits for both readers and sends `Terminated`. All events go through
// a queue of one to whoever holds the `SidecarEventReceiver`: while nobody takes an event, the readers wait, the pipes
// fill and the child waits on its writes, so nothing grows without bound. The service never signals, kills or
// restarts the child. Every descriptor the service opens is close-on-exec, and the child gets only its three
// standard streams.
//
// Lines are raw bytes (any bytes, NUL included) with their terminator: a line ends at the first line feed among the
// bytes read so far, else at the first carriage return; bytes left at the end form a last line without terminator.
// A line longer than `MAX_LINE_BYTES` (terminator included) is delivered as its first `MAX_LINE_BYTES` bytes and the
// rest of it is read and dropped, with one Warn record of this service per such line: a child that writes without
// ever ending its line costs a bounded amount of memory, and the lines after it arrive as usual.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

namespace platform::sidecar {

inline constexpr std::size_t MAX_LINE_BYTES = 1024 * 1024;

// One line of the child's standard output, terminator included.
struct Stdout {
    std::string bytes;
    bool operator==(const Stdout&) const = default;
};

// One line of the child's standard error, terminator included.
struct Stderr {
    std::string bytes;
    bool operator==(const Stderr&) const = default;
};

// A read or wait error of the service. The stream goes on until its end.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// The child has ended, after the last line of both outputs. `code` is absent when a signal ended it.
struct Terminated {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(const Terminated&) const = default;
};

using SidecarEvent = std::variant<Stdout, Stderr, Error, Terminated>;

class EventChannel;

// The receiving end of a child's events. Move-only. Dropping it lets the service read and discard the rest of the
// child's output, so a child is never left blocked on a full pipe.
class SidecarEventReceiver {
public:
    explicit SidecarEventReceiver(std::shared_ptr<EventChannel> channel);
    ~SidecarEventReceiver();
    SidecarEventReceiver(SidecarEventReceiver&&) noexcept;
    SidecarEventReceiver& operator=(SidecarEventReceiver&&) noexcept;
    SidecarEventReceiver(const SidecarEventReceiver&) = delete;
    SidecarEventReceiver& operator=(const SidecarEventReceiver&) = delete;

private:
    friend std::optional<SidecarEvent> receive_sidecar_event(SidecarEventReceiver&);
    std::shared_ptr<EventChannel> m_channel;
};

// Blocks until the next event; gives nothing once the stream has ended (after `Terminated`, or after an `Error` when
// the child could not be waited for). One consumer at a time.
[[nodiscard]] std::optional<SidecarEvent> receive_sidecar_event(SidecarEventReceiver& receiver);

// What to start: a program path and the variables to add to the inherited environment.
class SidecarCommand {
public:
    explicit SidecarCommand(std::filesystem::path program) : m_program(std::move(program)) { }

    [[nodiscard]] const std::filesystem::path& program() const { return m_program; }
    [[nodiscard]] const std::map<std::string, std::string>& environment() const { return m_environment; }

private:
    friend void set_sidecar_environment(SidecarCommand&, const std::map<std::string, std::string>&);
    std::filesystem::path m_program;
    std::map<std::string, std::string> m_environment;
};

// A started child. It keeps no resource: its standard input is already closed and the service reaps it, so dropping
// this handle changes nothing for the child.
class SidecarChild {
public:
    explicit SidecarChild(pid_t pid) : m_pid(pid) { }
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

struct SpawnedSidecar {
    SidecarEventReceiver events;
    SidecarChild child;
};

// Readies the process for the service: the child's exit status can only be collected while SIGCHLD is not ignored,
// so an ignored SIGCHLD is set back to its default. Call once at start-up, before the first spawn.
void register_process_spawning_service();

// The program `program_name` in the directory of the running executable. Fails only when the executable's path
// cannot be taken; a missing program is reported by `spawn_sidecar_process`.
[[nodiscard]] std::expected<SidecarCommand, std::string> create_sidecar_command(std::string_view program_name);

// Adds `variables` to the environment the child inherits from this process; a variable of the same name is replaced.
// Later calls add to earlier ones.
void set_sidecar_environment(SidecarCommand& command, const std::map<std::string, std::string>& variables);

// Starts the child with no arguments. The error text names the program and the system's reason.
[[nodiscard]] std::expected<SpawnedSidecar, std::string> spawn_sidecar_process(const SidecarCommand& command);

}
