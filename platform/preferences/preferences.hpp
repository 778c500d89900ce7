// Per-application preferences: text and data values under text keys, kept in one file per application at
// ${XDG_CONFIG_HOME:-~/.config}/<application>/preferences.json.
//
// Model: no cache; every read reads the file, every change rewrites it whole under an exclusive lock on a lock file
// beside it, through a temporary file that is synced and renamed into place, so a crash leaves the old file or the
// new one, never half of either. A file that cannot be read as preferences is read as empty and, at the next
// change, kept beside the new one as preferences.json.damaged. Callable from any thread and from several processes
// at once. The current application is the running executable's file name (Linux has no bundle identifier).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::preferences {

using Data = std::vector<std::uint8_t>;
using PreferenceValue = std::variant<std::string, Data>;

// An application's preferences domain; an empty name is the current application.
struct ApplicationID {
    std::string_view name;
};
inline constexpr ApplicationID kCFPreferencesCurrentApplication {};

// The file of an application's preferences; an error for a name that is not one plain file name.
[[nodiscard]] std::expected<std::filesystem::path, std::string> preferences_file(ApplicationID application);

// Stores `value` under `key`; no value removes the key.
[[nodiscard]] std::expected<void, std::string> CFPreferencesSetAppValue(
    std::string_view key, const std::optional<PreferenceValue>& value, ApplicationID application);

// The value under `key`, or none: no such key, no file, or an entry that is neither text nor data.
[[nodiscard]] std::optional<PreferenceValue> CFPreferencesCopyAppValue(std::string_view key, ApplicationID application);

}
