// The logging plugin: creates the per-user directories and installs the process-wide log dispatcher with its two
// outputs (the log file of this run, and standard output). Set up once, on the main thread, during start-up.
#pragma once

#include "platform/log/log.hpp"
#include "platform/shell/shell.hpp"

#include <expected>
#include <string>
#include <vector>

namespace bravik_print_helper::plugins::tauri_plugin_bravik_logging {

inline constexpr const char* LOG_FILE_NAME = "bravik_tauri.log";

enum class LogLevelMode : int { Standard = 0, Verbose = 1, FullDebug = 2, FullTrace = 3 };

struct ConfigureError {
    enum class Kind { CreateLogFile, OpenForAppend, AlreadyInstalled } kind;
    std::string message;
};

// Global level and the level of "overly-verbose-target" (nullopt: none of its own) for a mode; unknown values trace.
struct ModeLevels {
    platform::log::Level global;
    std::optional<platform::log::Level> overly_verbose;
};
[[nodiscard]] ModeLevels levels_for_mode(int mode);

// Builds the dispatcher of `mode` without installing it; the outputs are added by the caller.
[[nodiscard]] platform::log::Dispatcher make_dispatcher(int mode);

void format_file_line(platform::log::LineSink& out, std::string_view message, const platform::log::Record& record);
void format_console_line(platform::log::LineSink& out, std::string_view message, const platform::log::Record& record);

[[nodiscard]] std::expected<void, ConfigureError> configure_logger(LogLevelMode mode, const std::string& log_dir);

// A record of something that happened before the log existed (the start-up update recovery runs first of all). The
// setup writes it once the log is set up, after its own records.
struct EarlyRecord {
    platform::log::Level level;
    std::string target;
    std::string message;
};

[[nodiscard]] platform::shell::Plugin logging_plugin_init(std::vector<EarlyRecord> early_records = {});
[[nodiscard]] std::expected<void, std::string> logging_plugin_setup(
    const platform::shell::AppHandle& app, const std::vector<EarlyRecord>& early_records = {});

}
