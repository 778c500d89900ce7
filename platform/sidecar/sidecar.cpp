// Model: see sidecar.hpp. The spawning thread creates the pipes, starts the child and hands the reading ends to the
// service's threads; from then on each descriptor belongs to the one thread that reads it and closes it at its end.
#include "platform/sidecar/sidecar.hpp"
#include "platform/fd/unique_fd.hpp"

#include "platform/executable/executable.hpp"
#include "platform/log/log.hpp"
#include "platform/sidecar/event_channel.hpp"
#include "platform/sidecar/line_splitter.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment array from the C runtime, read by `child_environment` as the base of the
// child's environment.
extern char** environ;

namespace platform::sidecar {

namespace {

constexpr log::Target LOG { "platform::sidecar" };
// Bytes per read; each reader thread holds a buffer of this size on its stack.
constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string os_error_text(int error)
{
    return std::system_category().message(error);
}

struct Pipe {
    platform::fd::UniqueFd read_end;
    platform::fd::UniqueFd write_end;
};

// Both ends close-on-exec and above the standard streams, so that placing one end on 0, 1 or 2 in the child is always
// a real duplication (which clears close-on-exec there) even when this process started with a standard stream closed.
std::expected<Pipe, std::string> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("cannot create a pipe: {}", os_error_text(errno)));
    Pipe pipe { platform::fd::UniqueFd(fds[0]), platform::fd::UniqueFd(fds[1]) };
    for (platform::fd::UniqueFd* end : { &pipe.read_end, &pipe.write_end }) {
        // Only ends that landed on 0, 1 or 2 are moved; higher descriptors are kept as they are.
        if (end->get() > STDERR_FILENO)
            continue;
        // Gives the lowest free descriptor of at least 3, with close-on-exec set.
        int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0)
            return std::unexpected(fmt::format("cannot create a pipe: {}", os_error_text(errno)));
        *end = platform::fd::UniqueFd(moved);
    }
    return pipe;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& added)
{
    std::vector<std::string> entries;
    // An inherited entry whose name is also in `added` is skipped, so the added value replaces it.
    // An entry without '=' uses its whole text as name. Example: inherited PATH=/bin with added
    // PATH=/opt gives one entry PATH=/opt, placed after all inherited entries.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        if (!added.contains(std::string(name)))
            entries.emplace_back(text);
    }
    for (const auto& [name, value] : added)
        entries.push_back(name + "=" + value);
    return entries;
}

std::expected<void, std::string> check_environment(const std::map<std::string, std::string>& added)
{
    for (const auto& [name, value] : added) {
        // An empty name, or one holding '=' or NUL, would make an entry that reads back as another
        // variable, and a NUL would cut a value short. Both are rejected before anything is
        // created.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
            return std::unexpected(fmt::format("invalid environment variable name \"{}\"", name));
        if (value.find('\0') != std::string::npos)
            return std::unexpected(fmt::format("the value of environment variable {} holds a NUL byte", name));
    }
    return {};
}

// Destroys the file actions only when init succeeded; callers must check `ok()` before use.
// Copying is deleted so destroy runs once.
class SpawnFileActions {
public:
    SpawnFileActions() { m_ok = ::posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnFileActions()
    {
        if (m_ok)
            ::posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

// Same ownership rule as `SpawnFileActions`, for spawn attributes.
class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = ::posix_spawnattr_init(&m_attributes) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    [[nodiscard]] bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

// A no-throw boundary: whatever happens, the stream is read to its end so the child never blocks on it. Once the
// receiver is gone, or memory ran out for a line, the rest of the output is read and thrown away.
template<typename LineEvent>
void read_stream(platform::fd::UniqueFd fd, EventChannel& channel, std::string_view stream_name, pid_t pid) noexcept
{
    // Each stream has its own splitter; stdout and stderr share only the channel.
    LineSplitter splitter;
    // Turns false once `send` reports the receiver gone, or after an error. From then on, chunks
    // are read and thrown away.
    bool receiving = true;
    auto deliver = [&](SplitLine line) {
        if (line.cut)
            LOG.warn(
                "a line on the {} of process {} is longer than {} bytes: its first {} bytes are passed on, the rest "
                "of the line is dropped",
                stream_name, pid, MAX_LINE_BYTES, MAX_LINE_BYTES);
        if (receiving)
            receiving = channel.send(LineEvent { std::move(line.bytes) });
    };
    // Runs inside the catch handler of a noexcept function, where an escaping exception would call
    // std::terminate, so any throw from `send` is swallowed and delivery stops.
    auto report = [&](std::string message) noexcept {
        try {
            if (receiving)
                receiving = channel.send(Error { std::move(message) });
        } catch (...) {
            receiving = false;
        }
    };

    std::array<char, READ_CHUNK> chunk;
    for (;;) {
        ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
        // An interrupted read is retried without touching the splitter.
        if (count < 0 && errno == EINTR)
            continue;
        try {
            // Zero is end of stream and a negative count is a read error. Either way the leftover
            // bytes go out as a last line before the error is reported, and the thread returns.
            if (count <= 0) {
                // errno is saved before `finish` and `deliver` can change it.
                int error = count < 0 ? errno : 0;
                if (auto last = splitter.finish())
                    deliver(std::move(*last));
                if (error != 0)
                    report(fmt::format("cannot read the child's {}: {}", stream_name, os_error_text(error)));
                return;
            }
            // Reading goes on after the receiver is gone so the child never blocks on a full pipe,
            // but the bytes are not split.
            if (!receiving)
                continue;
            splitter.append(std::string_view(chunk.data(), static_cast<std::size_t>(count)));
            while (auto line = splitter.next_line())
                deliver(std::move(*line));
        } catch (const std::exception& error) {
            // A fresh splitter frees the half-built line; the loop keeps reading to end of stream
            // without delivering.
            splitter = LineSplitter();
            report(fmt::format("cannot read the child's {}: {}", stream_name, error.what()));
            receiving = false;
        }
    }
}

void supervise(pid_t pid, platform::fd::UniqueFd stdout_fd, platform::fd::UniqueFd stderr_fd,
    std::shared_ptr<EventChannel> channel) noexcept
{
    // A reader that cannot be started leaves its pipe closed: the child then fails its writes to that stream.
    std::thread stdout_reader;
    std::thread stderr_reader;
    try {
        // The readers hold a plain reference to the channel. It stays alive because this function
        // keeps the shared_ptr until after both joins.
        stdout_reader
            = std::thread(read_stream<Stdout>, std::move(stdout_fd), std::ref(*channel), "standard output", pid);
        stderr_reader
            = std::thread(read_stream<Stderr>, std::move(stderr_fd), std::ref(*channel), "standard error", pid);
    } catch (const std::exception& error) {
        // A reader that failed to start is reported as an Error event; the child is still waited
        // for below.
        try {
            (void)channel->send(Error { fmt::format("cannot start a reader thread: {}", error.what()) });
        } catch (...) {
        }
    }

    // `waitpid` runs before the joins, so reaping does not depend on the pipes reaching end of
    // stream.
    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    // errno is kept before the joins can change it.
    int wait_error = waited < 0 ? errno : 0;

    // Joining both readers before sending `Terminated` puts it after every line of both streams.
    if (stdout_reader.joinable())
        stdout_reader.join();
    if (stderr_reader.joinable())
        stderr_reader.join();

    try {
        if (wait_error != 0) {
            (void)channel->send(Error { fmt::format("cannot wait for child {}: {}", pid, os_error_text(wait_error)) });
        } else if (WIFSIGNALED(status)) {
            LOG.debug("child {} ended by signal {}", pid, WTERMSIG(status));
            (void)channel->send(Terminated { std::nullopt, WTERMSIG(status) });
        } else {
            LOG.debug("child {} exited with {}", pid, WEXITSTATUS(status));
            (void)channel->send(Terminated { WEXITSTATUS(status), std::nullopt });
        }
    } catch (...) {
        // Out of memory for one last event: the end of the stream below still reaches the receiver.
    }
    // Reached on every path, after the final event or the attempt at one, so `receive` returns
    // nothing only after it.
    channel->close();
}

}

SidecarEventReceiver::SidecarEventReceiver(std::shared_ptr<EventChannel> channel) : m_channel(std::move(channel)) { }

SidecarEventReceiver::~SidecarEventReceiver()
{
    // A moved-from receiver has no channel and drops nothing. Otherwise `drop_receiver` frees any
    // waiting sender and makes later sends fail.
    if (m_channel)
        m_channel->drop_receiver();
}

// Moving a shared_ptr leaves the source empty, so only the target ever drops the receiver.
SidecarEventReceiver::SidecarEventReceiver(SidecarEventReceiver&&) noexcept = default;

SidecarEventReceiver& SidecarEventReceiver::operator=(SidecarEventReceiver&& other) noexcept
{
    if (this != &other) {
        // The old channel is dropped before taking the other, so its readers switch to discarding.
        if (m_channel)
            m_channel->drop_receiver();
        m_channel = std::move(other.m_channel);
    }
    return *this;
}

std::optional<SidecarEvent> receive_sidecar_event(SidecarEventReceiver& receiver)
{
    // A moved-from receiver returns nothing at once instead of blocking.
    if (!receiver.m_channel)
        return std::nullopt;
    return receiver.m_channel->receive();
}

void register_process_spawning_service()
{
    struct sigaction current { };
    // Only an ignored SIGCHLD is changed; a handler already installed is left in place.
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction restored { };
        restored.sa_handler = SIG_DFL;
        ::sigemptyset(&restored.sa_mask);
        ::sigaction(SIGCHLD, &restored, nullptr);
    }
}

std::expected<SidecarCommand, std::string> create_sidecar_command(std::string_view program_name)
{
    // If `program_name` is an absolute path, std::filesystem's operator/ yields it unchanged
    // rather than joining it.
    auto executable = platform::executable::running_executable();
    if (!executable)
        return std::unexpected(fmt::format("cannot take the path of the running executable: {}", executable.error()));
    return SidecarCommand(executable->parent_path() / program_name);
}

void set_sidecar_environment(SidecarCommand& command, const std::map<std::string, std::string>& variables)
{
    // `insert_or_assign` lets a later call replace a value given earlier.
    for (const auto& [name, value] : variables)
        command.m_environment.insert_or_assign(name, value);
}

std::expected<SpawnedSidecar, std::string> spawn_sidecar_process(const SidecarCommand& command)
{
    const std::string program = command.program().string();
    // Every error is prefixed with the program path.
    auto failed
        = [&](std::string_view reason) { return std::unexpected(fmt::format("cannot start {}: {}", program, reason)); };

    // The environment is checked before any pipe is made, so a bad variable costs no descriptors.
    if (auto checked = check_environment(command.environment()); !checked)
        return failed(checked.error());

    auto input = make_pipe();
    if (!input)
        return failed(input.error());
    auto output = make_pipe();
    if (!output)
        return failed(output.error());
    auto errors = make_pipe();
    if (!errors)
        return failed(errors.error());

    SpawnFileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return failed("cannot prepare the spawn attributes");
    // A library may have opened descriptors without close-on-exec; the child still gets only its standard streams.
    if (::posix_spawn_file_actions_adddup2(actions.get(), input->read_end.get(), STDIN_FILENO) != 0
        || ::posix_spawn_file_actions_adddup2(actions.get(), output->write_end.get(), STDOUT_FILENO) != 0
        || ::posix_spawn_file_actions_adddup2(actions.get(), errors->write_end.get(), STDERR_FILENO) != 0
        || ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1) != 0)
        return failed("cannot prepare the child's standard streams");

    // Signal masks of our threads and ignored signals (SIGPIPE, typically) must not carry over into the child.
    sigset_t empty_mask;
    sigset_t all_signals;
    ::sigemptyset(&empty_mask);
    ::sigfillset(&all_signals);
    // The empty mask and the full default set take effect only because their flags are set here as
    // well.
    if (::posix_spawnattr_setsigmask(attributes.get(), &empty_mask) != 0
        || ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals) != 0
        || ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
        return failed("cannot prepare the child's signal state");

    // `envp` points into these strings, so `environment` must live until `posix_spawn` returns.
    std::vector<std::string> environment = child_environment(command.environment());
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (auto& entry : environment)
        envp.push_back(entry.data());
    // `posix_spawn` needs the array null-terminated.
    envp.push_back(nullptr);
    std::string argv0 = program;
    // `argv[0]` is the program path and there are no further arguments; a non-const copy gives the
    // char* that `posix_spawn` takes.
    std::array<char*, 2> argv { argv0.data(), nullptr };

    pid_t pid = 0;
    // `posix_spawn` returns the error number instead of setting errno, so it goes to
    // `os_error_text` directly.
    int spawn_error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawn_error != 0)
        return failed(os_error_text(spawn_error));

    // The child holds its own copies now; our writing end of its input closes right away, so it reads end of input.
    input->read_end.reset();
    input->write_end.reset();
    // Closing the write ends kept here is what lets the readers see end of stream once the child's
    // copies close; otherwise `read` would block.
    output->write_end.reset();
    errors->write_end.reset();

    // Shared by the supervisor, which keeps it until `close`, and the returned receiver.
    auto channel = std::make_shared<EventChannel>();
    try {
        // Detached: nothing joins the supervisor, which ends on its own after `close`.
        std::thread(supervise, pid, std::move(output->read_end), std::move(errors->read_end), channel).detach();
    } catch (const std::system_error& error) {
        // Without the service's threads the child can be neither read nor reaped; its pipes close with this scope.
        return failed(fmt::format("cannot start the reader threads: {}", error.what()));
    }
    LOG.debug("started {} as process {}", program, pid);
    return SpawnedSidecar { SidecarEventReceiver(std::move(channel)), SidecarChild(pid) };
}

}
