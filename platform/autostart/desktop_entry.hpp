// Reading and writing the few parts of a desktop entry file that the autostart entry needs.
//
// Values are escaped in two layers: the Exec layer (an argument with a reserved character is double-quoted, with '"',
// '`', '$' and '\' escaped by a backslash inside the quotes, and every '%' doubled), then the string layer of every
// value ('\' becomes "\\", newline "\n", tab "\t", carriage return "\r"). A literal backslash inside a quoted
// argument is therefore four backslashes in the file. Pure functions, no state.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::autostart {

// The text to put after "Exec=" to run `program` with no arguments. Fails for text that is not valid UTF-8 or holds
// a control character other than tab, newline and carriage return: a desktop entry cannot carry those.
[[nodiscard]] std::expected<std::string, std::string> exec_value_for_program(std::string_view program);

// The text to put after "Name=" (or any string key) for `text`; the same failures.
[[nodiscard]] std::expected<std::string, std::string> escape_string_value(std::string_view text);

// The program an Exec value (as written in the file) runs: its first argument with every escape undone; nothing
// when the value has no program or an unterminated quote.
[[nodiscard]] std::optional<std::string> program_of_exec_value(std::string_view exec_value);

// The keys of the "[Desktop Entry]" group with their raw values (escapes kept); nothing when the group is missing.
// Keys of other groups are not part of it; for a key given twice the first wins.
[[nodiscard]] std::optional<std::map<std::string, std::string, std::less<>>> read_desktop_entry_group(
    std::string_view text);

// A boolean value: "true"/"1" or "false"/"0"; nothing for anything else.
[[nodiscard]] std::optional<bool> parse_boolean_value(std::string_view value);

}
