// Logging facade and the one process-wide dispatcher.
//
// Model: records are written on the calling thread; there is no logging thread. The facade tests the level against
// the global maximum (one relaxed atomic load) before any formatting, so disabled records cost nothing. Until a
// dispatcher is installed the maximum is Off and every record is dropped. The dispatcher is installed once and lives
// until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform::log {

// Ordered from most to least severe so that "passes" is `level <= maximum`.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const char* file = "";
    int line = 0;
};

// Where one output's lines end up. `finish_log_line` appends the output's line end and writes the whole line at once.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void finish_log_line(std::string_view line) = 0;
};

using LineFormatter = std::function<void(LineSink& out, std::string_view message, const Record& record)>;

struct Output {
    std::unique_ptr<LineSink> sink;
    LineFormatter format;
};

// Appends to an open file descriptor (which it owns): one write per line under a lock, so lines never mix and the file
// is complete up to the last line when the process dies.
[[nodiscard]] std::unique_ptr<LineSink> make_file_sink(int fd, std::string line_end = "\n");
// Writes to standard output while holding the stdio lock, then flushes.
[[nodiscard]] std::unique_ptr<LineSink> make_stdout_sink(std::string line_end = "\n");

class Dispatcher {
public:
    explicit Dispatcher(Level global_level) : m_global_level(global_level) { }

    // A target level applies to records whose target equals `target` or starts with `target` followed by "::".
    Dispatcher& level_for(std::string target, Level level);
    Dispatcher& chain(Output output);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;
    // The highest level any record could pass at; the facade's global maximum.
    [[nodiscard]] Level max_level() const;
    void dispatch(const Record& record);

private:
    Level m_global_level;
    std::vector<std::pair<std::string, Level>> m_targets;
    std::vector<Output> m_outputs;
};

// Fails when a dispatcher is already installed.
[[nodiscard]] std::expected<void, std::string> install_log_dispatcher(Dispatcher dispatcher);

// The facade's two entry points. The logging library defines them; a process that does not link it defines its own
// and sends the records on (bridge.hpp).
namespace bridge {
extern std::atomic<Level> g_max_level;
void dispatch(Level level, std::string_view target, std::string_view message, const char* file, int line);
}

[[nodiscard]] inline bool level_passes(Level level)
{
    return level != Level::Off && level <= bridge::g_max_level.load(std::memory_order_relaxed);
}

template<typename... Args>
void log_record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
{
    if (!level_passes(level))
        return;
    fmt::memory_buffer buffer;
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    bridge::dispatch(level, target, std::string_view(buffer.data(), buffer.size()), "", 0);
}

// A module declares its target once and logs through it: `constexpr Target LOG{"bravik_print_helper::..."};`.
struct Target {
    std::string_view name;

    template<typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const
    {
        log_record(Level::Error, name, f, std::forward<Args>(a)...);
    }
    template<typename... Args>
    void warn(fmt::format_string<Args...> f, Args&&... a) const
    {
        log_record(Level::Warn, name, f, std::forward<Args>(a)...);
    }
    template<typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const
    {
        log_record(Level::Info, name, f, std::forward<Args>(a)...);
    }
    template<typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const
    {
        log_record(Level::Debug, name, f, std::forward<Args>(a)...);
    }
    template<typename... Args>
    void trace(fmt::format_string<Args...> f, Args&&... a) const
    {
        log_record(Level::Trace, name, f, std::forward<Args>(a)...);
    }
};

}
