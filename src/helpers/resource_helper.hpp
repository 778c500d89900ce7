// Directories and settings files: the resources directory, the settings records and their strict reader and pretty
// writer, the layered merge of the settings sources and the user override.
//
// Model: pure functions over files and the environment; no state, no cache, no lock. Callable from any thread; every
// call reads its sources anew. Records are plain values owned by the caller.
#pragma once

#include "platform/shell/shell.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bravik_print_helper::helpers::resource_helper {

inline constexpr std::string_view SETTINGS_FILE = "appsettings.json";
inline constexpr std::string_view DEVELOPMENT_SETTINGS_FILE = "appsettings.Development.json";
inline constexpr std::string_view OVERRIDE_SETTINGS_FILE = "appsettings.Debug.json";
inline constexpr const char* UPDATE_ENDPOINT_VARIABLE = "DerozOzaze__UpdateEndpointUri";
// Settings files hold a few hundred bytes; a larger one than this is refused without being read.
inline constexpr std::size_t SETTINGS_FILE_SIZE_LIMIT = 16u << 20;
// Beside the override, under its name plus this: the one temporary file a rewrite uses.
inline constexpr std::string_view TEMPORARY_FILE_SUFFIX = ".tmp";

// The parent of the running executable's directory, then "Resources"; the path as the system reports it.
// Fails with "Failed to get current exe path..." or "failed to get exe directory".
[[nodiscard]] std::expected<std::filesystem::path, std::string> try_resources_dir();
// As above; a failure is fatal.
[[nodiscard]] std::filesystem::path resources_dir();

// ---- Settings records -------------------------------------------------------------------------------------------
// Member names are the files' keys. A member missing from the file, or null there, is absent; an empty text is a value.

struct ClientOptions {
    std::optional<std::string> DerozOzazeApiUrl;
    std::optional<std::string> AuthenticationApiUri;
    std::optional<std::string> UpdateEndpointUri;
    bool operator==(const ClientOptions&) const = default;
};

struct LoggingOptions {
    std::optional<std::map<std::string, std::string>> LogLevel;
    bool operator==(const LoggingOptions&) const = default;
};

struct AppSettings {
    std::optional<ClientOptions> Client;
    std::optional<std::string> AllowedHosts;
    std::optional<LoggingOptions> Logging;
    bool operator==(const AppSettings&) const = default;
};

// How the reader's error texts name the records.
[[nodiscard]] constexpr std::string_view expecting_app_settings()
{
    return "struct AppSettings";
}
[[nodiscard]] constexpr std::string_view expecting_client_options()
{
    return "struct ClientOptions";
}
[[nodiscard]] constexpr std::string_view expecting_logging_options()
{
    return "struct LoggingOptions";
}

// Unicode white space removed from both ends, then every U+FEFF removed wherever it stands. `text` is UTF-8.
[[nodiscard]] std::string clean_settings_text(std::string_view text);

// Exactly one AppSettings in strict JSON: member names matched exactly, a repeated member name is an error, a record
// may be given positionally as an array of all its members. Error texts end with the line and column in `json`.
[[nodiscard]] std::expected<AppSettings, std::string> read_app_settings(std::string_view json);

// A settings file's whole content: checked to be UTF-8, cleaned, then read. Positions in error texts count in
// `content`.
[[nodiscard]] std::expected<AppSettings, std::string> parse_settings_text(std::string_view content);

// The pretty layout of the settings files: two-blank indentation, no line feed after the last brace, absent members
// left out.
[[nodiscard]] std::string serialize_app_settings(const AppSettings& settings);

// ---- The settings sources ---------------------------------------------------------------------------------------

// Applies one settings file over `current`, value by value. A missing file changes nothing silently; a file that cannot
// be opened, read (a file over SETTINGS_FILE_SIZE_LIMIT included) or parsed changes nothing and is logged at Error.
[[nodiscard]] ClientOptions merge_settings_file(const std::filesystem::path& path, ClientOptions current);

// The three settings files of `resources`, then the user override in `config_dir` (when given), then the update
// endpoint variable. Never fails.
[[nodiscard]] ClientOptions load_client_options_from(
    const std::filesystem::path& resources, const std::optional<std::filesystem::path>& config_dir);
// As above with the resources directory and the application configuration directory (which it does not create).
[[nodiscard]] ClientOptions load_client_options(const platform::shell::AppHandle& app);

// The user override's path; creates the application configuration directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string> user_settings_path(
    const platform::shell::AppHandle& app);

// Replaces the file at `path` by a settings file holding only the Client section with the given values. The new
// content takes the old file's place in one step: a reader sees the old file or the new one, never a part of either.
// The new content is written to one temporary file of a fixed name beside it (`path` + TEMPORARY_FILE_SUFFIX); a
// writer that died there leaves that one file, which the next write takes over. Concurrent writers, in this process
// or another, take turns on that file's lock.
[[nodiscard]] std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
    std::optional<std::string> DerozOzazeApiUrl, std::optional<std::string> AuthenticationApiUri,
    std::optional<std::string> UpdateEndpointUri);

}
