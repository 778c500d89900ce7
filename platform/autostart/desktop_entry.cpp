/*
 * Turns a program path or a text into escaped desktop entry values, and reads the "[Desktop
 * Entry]" group back from a file. Writing first validates the text, then quotes it and doubles
 * each '%' for Exec, then applies the string layer. Reading undoes the string layer, takes the
 * first argument and halves the '%' pairs, so program_of_exec_value inverts
 * exec_value_for_program. The group reader keeps the raw values and leaves unescaping to its
 * callers.
 */
#include "platform/autostart/desktop_entry.hpp"

#include <fmt/format.h>

#include <array>

namespace platform::autostart {

namespace {

// Any one of these characters in the program path makes the Exec argument quoted.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view ESCAPED_INSIDE_QUOTES = "\"`$\\";

// Rejects ASCII controls other than tab, newline and carriage return, and also DEL. Example:
// "\xc3\xa9" has lead 0xc3, so its length is 2 and the continuation byte 0xa9 passes. The leads
// 0xc0 and 0xc1 get length 0, which rejects overlong two-byte forms.
std::expected<void, std::string> check_representable(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7f)
                return std::unexpected(fmt::format("it holds the control character 0x{:02x}", byte));
            ++i;
            continue;
        }
        // UTF-8: the lead byte gives the length; reject overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = byte >= 0xc2 && byte <= 0xdf ? 2
            : byte >= 0xe0 && byte <= 0xef                ? 3
            : byte >= 0xf0 && byte <= 0xf4                ? 4
                                                          : 0;
        if (length == 0 || i + length > text.size())
            return std::unexpected("it is not valid UTF-8");
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return std::unexpected("it is not valid UTF-8");
        auto second = static_cast<unsigned char>(text[i + 1]);
        // These second-byte limits reject overlong three- and four-byte forms, the surrogates
        // (lead 0xed) and values past U+10FFFF (lead 0xf4). Reading text[i + 1] stays in bounds
        // because length is at least 2 and was checked against the size.
        if ((byte == 0xe0 && second < 0xa0) || (byte == 0xed && second > 0x9f) || (byte == 0xf0 && second < 0x90)
            || (byte == 0xf4 && second > 0x8f))
            return std::unexpected("it is not valid UTF-8");
        i += length;
    }
    return {};
}

std::string escape_string_layer(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    // Only a leading space needs "\s", because trim strips leading blanks when the file is read
    // back.
    if (out.starts_with(' '))
        out.replace(0, 1, "\\s");
    return out;
}

// A lone backslash at the end is kept as it is. An unknown escape keeps its backslash, so "\\\\\""
// in the file becomes "\\\"" for the Exec layer.
std::string unescape_string_layer(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 's':
            out += ' ';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case '\\':
            out += '\\';
            break;
        default: // not a string-layer escape: leave it for the Exec layer
            out += '\\';
            out += text[i];
        }
    }
    return out;
}

// Carriage returns are trimmed only at the end, which handles files with CRLF line endings. A line
// of only blanks gives an empty view.
std::string_view trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}

// Example: "/a b/%x" holds a space, so it is quoted as "\"/a b/%x\"", and its percent sign is then
// doubled to give "\"/a b/%%x\"". The string layer changes nothing here.
std::expected<std::string, std::string> exec_value_for_program(std::string_view program)
{
    if (auto ok = check_representable(program); !ok)
        return std::unexpected(
            fmt::format("the path {:?} cannot be written into a desktop entry: {}", program, ok.error()));
    if (program.empty())
        return std::unexpected("the program path is empty");

    std::string argument;
    if (program.find_first_of(RESERVED) == std::string_view::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (ESCAPED_INSIDE_QUOTES.find(c) != std::string_view::npos)
                argument += '\\';
            argument += c;
        }
        argument += '"';
    }
    std::string exec;
    for (char c : argument) {
        exec += c;
        if (c == '%')
            exec += '%';
    }
    return escape_string_layer(exec);
}

std::expected<std::string, std::string> escape_string_value(std::string_view text)
{
    if (auto ok = check_representable(text); !ok)
        return std::unexpected(
            fmt::format("the text {:?} cannot be written into a desktop entry: {}", text, ok.error()));
    return escape_string_layer(text);
}

std::optional<std::string> program_of_exec_value(std::string_view exec_value)
{
    auto exec = unescape_string_layer(exec_value);
    auto start = exec.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return std::nullopt;

    std::string program;
    std::size_t i = start;
    // Inside quotes a backslash escapes only the four characters of ESCAPED_INSIDE_QUOTES. Any
    // other backslash is kept. Reaching the end without a closing quote gives nothing.
    if (exec[i] == '"') {
        for (++i;; ++i) {
            if (i == exec.size())
                return std::nullopt;
            if (exec[i] == '"')
                break;
            if (exec[i] == '\\' && i + 1 < exec.size() && ESCAPED_INSIDE_QUOTES.find(exec[i + 1]) != std::string::npos)
                ++i;
            program += exec[i];
        }
    } else {
        auto end = exec.find_first_of(" \t\n", i);
        program = exec.substr(i, end == std::string::npos ? std::string::npos : end - i);
    }

    // Each "%%" becomes "%". A single '%' is kept as it is.
    std::string unpercented;
    for (std::size_t k = 0; k < program.size(); ++k) {
        unpercented += program[k];
        if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%')
            ++k;
    }
    return unpercented;
}

// The map is created at the first "[Desktop Entry]" header. A repeated header writes into the same
// map, and emplace keeps the first value of each key. `inside` is true only after the map exists,
// so `group->` below always has a map to use. Lines before any header are skipped.
std::optional<std::map<std::string, std::string, std::less<>>> read_desktop_entry_group(std::string_view text)
{
    std::optional<std::map<std::string, std::string, std::less<>>> group;
    bool inside = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.starts_with('#'))
            continue;
        if (line.starts_with('[')) {
            inside = line == "[Desktop Entry]";
            if (inside && !group)
                group.emplace();
            continue;
        }
        auto equals = line.find('=');
        if (!inside || equals == std::string_view::npos)
            continue;
        group->emplace(std::string(trim(line.substr(0, equals))), std::string(trim(line.substr(equals + 1))));
    }
    return group;
}

std::optional<bool> parse_boolean_value(std::string_view value)
{
    if (value == "true" || value == "1")
        return true;
    if (value == "false" || value == "0")
        return false;
    return std::nullopt;
}

}
