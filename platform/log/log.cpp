/*
 * This file holds level names, two line sinks, the Dispatcher's target filtering and the one
 * process-wide install. install_log_dispatcher stores a heap Dispatcher in an atomic pointer, then
 * raises bridge::g_max_level to that dispatcher's max_level. The facade's level_passes reads that
 * maximum before formatting. bridge::dispatch loads the pointer and hands a Record to
 * Dispatcher::dispatch, which filters by target and calls each output's formatter with its sink.
 * Before install, the maximum is Off and a null pointer makes dispatch return.
 */
#include "platform/log/log.hpp"
#include "platform/log/bridge.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace platform::log {

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    case Level::Off:
        break;
    }
    // Off, and any value that matches no case, falls through to "OFF".
    return "OFF";
}

namespace {

class FileSink final : public LineSink {
public:
    FileSink(int fd, std::string line_end) : m_fd(fd), m_line_end(std::move(line_end)) { }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void finish_log_line(std::string_view line) override
    {
        // The line end is joined to the line first, so one write call normally carries the whole
        // line; the mutex keeps lines from different threads of this sink apart.
        std::string whole;
        whole.reserve(line.size() + m_line_end.size());
        whole.append(line).append(m_line_end);
        std::lock_guard lock(m_mutex);
        std::string_view rest = whole;
        while (!rest.empty()) {
            ssize_t n = ::write(m_fd, rest.data(), rest.size());
            // A write interrupted by a signal is retried.
            if (n < 0 && errno == EINTR)
                continue;
            // A zero-byte write also ends the loop, so it cannot spin; the rest of the line is
            // dropped and the failure goes to stderr.
            if (n <= 0) {
                std::fprintf(stderr, "log: failed to write to the log file: %s\n", std::strerror(errno));
                return;
            }
            // A partial write shortens what is left: with 80 bytes and n = 50, the next write gets
            // the last 30.
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }

private:
    int m_fd;
    std::string m_line_end;
    std::mutex m_mutex;
};

class StdoutSink final : public LineSink {
public:
    explicit StdoutSink(std::string line_end) : m_line_end(std::move(line_end)) { }

    void finish_log_line(std::string_view line) override
    {
        // Holding the stdio lock across both writes and the flush keeps other threads' stdio
        // output out of the middle of a line.
        flockfile(stdout);
        bool ok = fwrite_unlocked(line.data(), 1, line.size(), stdout) == line.size()
            && fwrite_unlocked(m_line_end.data(), 1, m_line_end.size(), stdout) == m_line_end.size()
            && fflush_unlocked(stdout) == 0;
        funlockfile(stdout);
        if (!ok) {
            // Resetting the error flag lets later lines try again.
            clearerr(stdout);
            std::fprintf(stderr, "log: failed to write to standard output\n");
        }
    }

private:
    std::string m_line_end;
};

// Never destroyed: detached threads may still log while the process runs its exit handlers.
std::atomic<Dispatcher*> g_dispatcher { nullptr };
std::once_flag g_install_once;

}

std::unique_ptr<LineSink> make_file_sink(int fd, std::string line_end)
{
    return std::make_unique<FileSink>(fd, std::move(line_end));
}

std::unique_ptr<LineSink> make_stdout_sink(std::string line_end)
{
    return std::make_unique<StdoutSink>(std::move(line_end));
}

Dispatcher& Dispatcher::level_for(std::string target, Level level)
{
    m_targets.emplace_back(std::move(target), level);
    return *this;
}

Dispatcher& Dispatcher::chain(Output output)
{
    m_outputs.push_back(std::move(output));
    return *this;
}

bool Dispatcher::enabled(Level level, std::string_view target) const
{
    if (level == Level::Off)
        return false;
    // The first matching entry in level_for order wins, not the longest prefix. With "a"
    // registered, target "a::b" matches because "::" follows, and "ab" does not.
    for (auto const& [prefix, target_level] : m_targets) {
        if (target.starts_with(prefix)
            && (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::")))
            return level <= target_level;
    }
    // A target that no entry matches uses the global level.
    return level <= m_global_level;
}

Level Dispatcher::max_level() const
{
    // With global Info and one target at Trace, this gives Trace. The facade then formats Trace
    // records for every target, and enabled drops those not under that target.
    Level highest = m_global_level;
    for (auto const& entry : m_targets)
        highest = std::max(highest, entry.second);
    return highest;
}

void Dispatcher::dispatch(const Record& record)
{
    if (!enabled(record.level, record.target))
        return;
    // Each formatter writes through its own sink; a formatter that never calls finish_log_line
    // produces no output.
    for (auto& output : m_outputs)
        output.format(*output.sink, record.message, record);
}

namespace bridge {

// Off until install, so level_passes drops every record before any formatting.
std::atomic<Level> g_max_level { Level::Off };

void dispatch(Level level, std::string_view target, std::string_view message, const char* file, int line)
{
    // Published before g_max_level is raised, and never replaced afterwards.
    Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
    // A caller that skips level_passes can get here before install.
    if (!dispatcher)
        return;
    dispatcher->dispatch(Record { level, target, message, file, line });
}

void deliver(Level level, std::string_view target, std::string_view message)
{
    // Records from another process are checked against this process's maximum, then against the
    // target filters inside Dispatcher::dispatch; they carry no file or line.
    if (level_passes(level))
        dispatch(level, target, message, "", 0);
}

Level max_level()
{
    return g_max_level.load(std::memory_order_acquire);
}

}

std::expected<void, std::string> install_log_dispatcher(Dispatcher dispatcher)
{
    bool installed = false;
    // call_once runs the body only on the first call; a later call leaves installed false, returns
    // the error and destroys the dispatcher it was given.
    std::call_once(g_install_once, [&] {
        // Taken before the move on the next line empties dispatcher.
        Level max = dispatcher.max_level();
        // Stored before the maximum leaves Off, so records can pass only once a dispatcher exists.
        g_dispatcher.store(new Dispatcher(std::move(dispatcher)), std::memory_order_release);
        bridge::g_max_level.store(max, std::memory_order_release);
        installed = true;
    });
    if (!installed)
        return std::unexpected(
            std::string("attempted to set a logger after the logging system was already initialized"));
    return {};
}

}
