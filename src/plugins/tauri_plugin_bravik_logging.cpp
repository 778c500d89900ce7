/*
 * Sets up logging for one run of the application. The plugin setup resolves the config and log
 * directories and creates both. It then calls `configure_logger` at `Standard` mode, which maps
 * the mode to levels, empties the log file and opens it for appending, and installs a dispatcher
 * that writes each record twice: to the file with full date and time, and to standard output with
 * a shorter format. Records kept from before the logger existed are written last, after the
 * setup's own three lines.
 */
#include "src/plugins/tauri_plugin_bravik_logging.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace bravik_print_helper::plugins::tauri_plugin_bravik_logging {

using platform::log::Level;

namespace {

// Target of this file's own records, such as the three "output enabled" lines written by the
// setup.
constexpr platform::log::Target LOG { "bravik_print_helper::plugins::tauri_plugin_bravik_logging" };

std::string format_local_time(const char* pattern)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[64];
    // `strftime` returns 0 when the text does not fit in 64 bytes, which yields an empty string;
    // both patterns used here are far shorter.
    std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, n);
}

}

ModeLevels levels_for_mode(int mode)
{
    // Example: mode 0 gives a global Info level and Warn for "overly-verbose-target". Any value
    // outside 0 to 3, negative ones included, falls to Trace with no level of its own for that
    // target.
    switch (mode) {
    case 0:
        return { Level::Info, Level::Warn };
    case 1:
        return { Level::Debug, Level::Info };
    case 2:
        return { Level::Debug, std::nullopt };
    default:
        return { Level::Trace, std::nullopt };
    }
}

platform::log::Dispatcher make_dispatcher(int mode)
{
    auto levels = levels_for_mode(mode);
    platform::log::Dispatcher dispatcher(levels.global);
    // Only modes 0 and 1 give "overly-verbose-target" a level of its own; otherwise it follows the
    // global level.
    if (levels.overly_verbose)
        dispatcher.level_for("overly-verbose-target", *levels.overly_verbose);
    return dispatcher;
}

void format_file_line(platform::log::LineSink& out, std::string_view message, const platform::log::Record& record)
{
    out.finish_log_line(fmt::format("{}[{}][{}] {}", format_local_time("[%Y-%m-%d][%H:%M:%S]"), record.target,
        platform::log::level_name(record.level), message));
}

void format_console_line(platform::log::LineSink& out, std::string_view message, const platform::log::Record& record)
{
    // Debug and trace records from "cmd_program" get a block between "---" lines, timed to the
    // second and with no target or level. Every other record is timed only to the minute.
    if ((record.level == Level::Debug || record.level == Level::Trace) && record.target == "cmd_program") {
        out.finish_log_line(fmt::format("---\nDEBUG: {}: {}\n---", format_local_time("%H:%M:%S"), message));
        return;
    }
    out.finish_log_line(fmt::format("[{}][{}][{}] {}", format_local_time("%H:%M"), record.target,
        platform::log::level_name(record.level), message));
}

std::expected<void, ConfigureError> configure_logger(LogLevelMode mode, const std::string& log_dir)
{
    auto dispatcher = make_dispatcher(static_cast<int>(mode));
    auto path = (std::filesystem::path(log_dir) / LOG_FILE_NAME).string();
    std::printf("log path: %s\n", path.c_str());
    std::fflush(stdout);

    // Emptied first so the file holds this run only; the handle stays open until the dispatcher is installed.
    int truncating = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // A failure to empty or create the file carries the `errno` text and gets its own message in
    // the setup.
    if (truncating < 0)
        return std::unexpected(ConfigureError { ConfigureError::Kind::CreateLogFile, std::strerror(errno) });
    // A second descriptor, opened in append mode, is the one the file output writes through.
    int appending = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (appending < 0) {
        // `errno` is saved before `close`, which may change it.
        int error = errno;
        ::close(truncating);
        return std::unexpected(ConfigureError { ConfigureError::Kind::OpenForAppend, std::strerror(error) });
    }
    dispatcher.chain({ platform::log::make_file_sink(appending), format_file_line });
    dispatcher.chain({ platform::log::make_stdout_sink(), format_console_line });
    auto installed = platform::log::install_log_dispatcher(std::move(dispatcher));
    ::close(truncating);
    if (!installed)
        return std::unexpected(ConfigureError { ConfigureError::Kind::AlreadyInstalled, installed.error() });
    return {};
}

std::expected<void, std::string> logging_plugin_setup(
    const platform::shell::AppHandle& app, const std::vector<EarlyRecord>& early_records)
{
    auto log_dir = platform::shell::resolve_app_log_dir(app);
    if (!log_dir)
        return std::unexpected(log_dir.error());
    auto config_dir = platform::shell::resolve_app_config_dir(app);
    if (!config_dir)
        return std::unexpected(config_dir.error());
    // The config directory is created before the log directory, and `create_directories` reports
    // no error for a directory that already exists.
    for (auto const& dir : { *config_dir, *log_dir }) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return std::unexpected(fmt::format("failed to create directory {}: {}", dir.string(), ec.message()));
    }
    auto configured = configure_logger(LogLevelMode::Standard, log_dir->string());
    // Both end start-up through the failed setup, with the fixed message first.
    if (!configured) {
        // Only a failure to create the file has its own message; `OpenForAppend` and
        // `AlreadyInstalled` share the generic one.
        if (configured.error().kind == ConfigureError::Kind::CreateLogFile)
            return std::unexpected(
                fmt::format("Error encountered while creating log file!: {}", configured.error().message));
        return std::unexpected(fmt::format("Failed to initialize logging. :(: {}", configured.error().message));
    }
    LOG.info("[INFO] output enabled.");
    LOG.debug("[DEBUG] output enabled.");
    LOG.trace("[TRACE] output enabled.");
    for (auto const& record : early_records)
        platform::log::log_record(record.level, record.target, "{}", record.message);
    return {};
}

platform::shell::Plugin logging_plugin_init(std::vector<EarlyRecord> early_records)
{
    return platform::shell::define_plugin(
        "bravik_logging_plugin", [early_records = std::move(early_records)](const platform::shell::AppHandle& app) {
            return logging_plugin_setup(app, early_records);
        });
}

}
