// The settings reader: text cleaning, and the record readers that fill the settings records while the strict JSON pull
// reader goes through the text.
//
// Why not a document parser: a strict reader must refuse repeated member names, which a map-based document silently
// collapses, and a skipped value must not cost memory or stack in proportion to its size or depth (a settings file
// may be any size). Values the records do not use are checked for well-formedness and dropped as they are read.
//
// Model: pure functions; the reader lives on the caller's stack for one call.
#include "src/helpers/resource_helper.hpp"

#include "platform/text/utf8.hpp"
#include "src/helpers/resource_helper_json.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>
#include <unordered_set>

namespace bravik_print_helper::helpers::resource_helper {

namespace {

using json::JsonReader;
using json::Next;
using json::Read;
using json::ReadError;

// ---- Text cleaning ----------------------------------------------------------------------------------------------

bool is_white_space(char32_t c)
{
    // These are the code points of Unicode's White_Space property. U+FEFF is not one of them, so
    // clean removes byte-order marks in a separate step.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at `text[at]`; returns the code point and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    // The sequence at `at` must be complete and well formed, because continuation bytes are read
    // without bounds or validity checks. The lead byte alone picks the length: below 0xE0 two
    // bytes, below 0xF0 three, otherwise four.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return { b0, 1 };
    if (b0 < 0xE0)
        return { char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2 };
    if (b0 < 0xF0)
        return { char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3 };
    return {
        char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F), 4
    };
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// leading and removed_at let an offset in `text` be mapped back to the original bytes, as
// parse_settings_text does.
struct CleanedText {
    std::string text;
    std::size_t leading = 0; // bytes trimmed from the front
    std::vector<std::size_t> removed_at; // offsets in `text` where a byte-order mark was taken out
};

// Trims Unicode white space from both ends, then deletes every byte-order mark left between them.
// A file made of a mark followed by {} trims nothing, because the mark is not white space. leading
// stays 0, text becomes "{}" and removed_at is {0}.
CleanedText clean(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_at(text, begin);
        if (!is_white_space(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back over continuation bytes to the lead byte of the last character, never going
        // past begin.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(decode_at(text, start).first))
            break;
        end = start;
    }
    CleanedText out;
    out.leading = begin;
    auto rest = text.substr(begin, end - begin);
    out.text.reserve(rest.size());
    // In well-formed UTF-8 these three bytes can only be U+FEFF itself.
    for (std::size_t at = 0;;) {
        auto found = rest.find(BYTE_ORDER_MARK, at);
        out.text.append(rest.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos)
            break;
        // Stores the output length at this moment, which is where the mark sat in the cleaned
        // text.
        out.removed_at.push_back(out.text.size());
        at = found + BYTE_ORDER_MARK.size();
    }
    return out;
}

std::string position_text(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    return fmt::format("line {} column {}", line, column);
}

// ---- The records ------------------------------------------------------------------------------------------------

ReadError invalid_type(JsonReader& reader, std::string_view expected)
{
    // Recorded before describe_value reads past the value, so the error points at the value's
    // start. If the value itself is malformed, that syntax error is returned instead.
    auto start = reader.offset();
    auto what = reader.describe_value();
    if (!what)
        return what.error();
    return reader.error_at(start, fmt::format("invalid type: {}, expected {}", *what, expected));
}

// One record, as an object of named members or as an array of all its members in order. `read_member` reads the value
// of member `index` (an index into `members`).
Read<void> read_record(JsonReader& reader, std::string_view expecting, std::span<const std::string_view> members,
    const std::function<Read<void>(std::size_t index)>& read_member)
{
    // In object form, members may come in any order: absent ones keep their defaults and unknown
    // ones are checked and dropped. A repeated name, known or not, is refused at the repeated key.
    // In array form, element i fills member i. With three members, [1,2] fails with "invalid
    // length 2" at the '['. [1,2,3,4] reads three elements, checks the fourth, then fails asking
    // for fewer elements.
    switch (reader.peek()) {
    case Next::Object: {
        // Names of unknown members are recorded too, so a repeat among them is also refused.
        std::unordered_set<std::string> seen;
        return reader.read_object([&](std::string key, std::size_t key_offset) -> Read<void> {
            if (!seen.insert(key).second)
                return std::unexpected(reader.error_at(key_offset, fmt::format("duplicate field `{}`", key)));
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i] == key)
                    return read_member(i);
            return reader.skip_value();
        });
    }
    case Next::Array: {
        auto start = reader.offset();
        std::size_t count = 0;
        auto done = reader.read_array([&](std::size_t index) -> Read<void> {
            // count ends as the number of elements seen, which is 0 for [].
            count = index + 1;
            if (index < members.size())
                return read_member(index);
            return reader.skip_value();
        });
        if (!done)
            return done;
        if (count < members.size())
            return std::unexpected(reader.error_at(start,
                fmt::format("invalid length {}, expected {} with {} element{}", count, expecting, members.size(),
                    members.size() == 1 ? "" : "s")));
        if (count > members.size())
            return std::unexpected(
                reader.error_at(start, fmt::format("invalid length {}, expected fewer elements in array", count)));
        return {};
    }
    default:
        return std::unexpected(invalid_type(reader, expecting));
    }
}

// A member that may be null: null reads as nothing, anything else as `read` reads it.
template<typename T>
Read<std::optional<T>> read_nullable(JsonReader& reader, Read<T> (*read)(JsonReader&))
{
    // read is a plain function pointer, so only functions such as read_text fit here, not
    // capturing lambdas.
    if (reader.peek() == Next::Null) {
        if (auto done = reader.read_null(); !done)
            return std::unexpected(done.error());
        return std::optional<T> {};
    }
    auto value = read(reader);
    if (!value)
        return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
}

Read<std::string> read_text(JsonReader& reader)
{
    if (reader.peek() != Next::String)
        return std::unexpected(invalid_type(reader, "a string"));
    return reader.read_string();
}

// Any member names are accepted, and insert_or_assign means a repeated name is not refused: its
// last value wins.
Read<std::map<std::string, std::string>> read_log_levels(JsonReader& reader)
{
    if (reader.peek() != Next::Object)
        return std::unexpected(invalid_type(reader, "a map"));
    std::map<std::string, std::string> levels;
    auto done = reader.read_object([&](std::string key, std::size_t) -> Read<void> {
        auto value = read_text(reader);
        if (!value)
            return std::unexpected(value.error());
        levels.insert_or_assign(std::move(key), std::move(*value));
        return {};
    });
    if (!done)
        return std::unexpected(done.error());
    return levels;
}

// The position in each list is the index that read_member receives. It must match the slots array
// in read_client_options and the case labels in read_app_settings_document.
constexpr std::array<std::string_view, 3> CLIENT_OPTIONS_MEMBERS { "DerozOzazeApiUrl", "AuthenticationApiUri",
    "UpdateEndpointUri" };
constexpr std::array<std::string_view, 1> LOGGING_OPTIONS_MEMBERS { "LogLevel" };
constexpr std::array<std::string_view, 3> APP_SETTINGS_MEMBERS { "Client", "AllowedHosts", "Logging" };

Read<ClientOptions> read_client_options(JsonReader& reader)
{
    ClientOptions options;
    // Indexed by member index, in the same order as CLIENT_OPTIONS_MEMBERS.
    std::optional<std::string>* slots[]
        = { &options.DerozOzazeApiUrl, &options.AuthenticationApiUri, &options.UpdateEndpointUri };
    auto done
        = read_record(reader, expecting_client_options(), CLIENT_OPTIONS_MEMBERS, [&](std::size_t index) -> Read<void> {
              auto text = read_nullable(reader, read_text);
              if (!text)
                  return std::unexpected(text.error());
              *slots[index] = std::move(*text);
              return {};
          });
    if (!done)
        return std::unexpected(done.error());
    return options;
}

Read<LoggingOptions> read_logging_options(JsonReader& reader)
{
    LoggingOptions options;
    auto done
        = read_record(reader, expecting_logging_options(), LOGGING_OPTIONS_MEMBERS, [&](std::size_t) -> Read<void> {
              auto levels = read_nullable(reader, read_log_levels);
              if (!levels)
                  return std::unexpected(levels.error());
              options.LogLevel = std::move(*levels);
              return {};
          });
    if (!done)
        return std::unexpected(done.error());
    return options;
}

Read<AppSettings> read_app_settings_document(std::string_view json)
{
    JsonReader reader(json);
    AppSettings settings;
    auto done
        = read_record(reader, expecting_app_settings(), APP_SETTINGS_MEMBERS, [&](std::size_t index) -> Read<void> {
              // 0 is Client, 1 is AllowedHosts and anything else is Logging, following
              // APP_SETTINGS_MEMBERS.
              switch (index) {
              case 0: {
                  auto client = read_nullable(reader, read_client_options);
                  if (!client)
                      return std::unexpected(client.error());
                  settings.Client = std::move(*client);
                  return {};
              }
              case 1: {
                  auto hosts = read_nullable(reader, read_text);
                  if (!hosts)
                      return std::unexpected(hosts.error());
                  settings.AllowedHosts = std::move(*hosts);
                  return {};
              }
              default: {
                  auto logging = read_nullable(reader, read_logging_options);
                  if (!logging)
                      return std::unexpected(logging.error());
                  settings.Logging = std::move(*logging);
                  return {};
              }
              }
          });
    if (!done)
        return std::unexpected(done.error());
    // After the top-level record, only white space may remain.
    if (auto end = reader.finish(); !end)
        return std::unexpected(end.error());
    return settings;
}

}

// Returns only the cleaned text and drops the offset map; unlike parse_settings_text, it makes no
// UTF-8 check first.
std::string clean_settings_text(std::string_view text)
{
    return clean(text).text;
}

// Reads the text exactly as given, with no cleaning or UTF-8 check, so error positions count
// within `json` itself.
std::expected<AppSettings, std::string> read_app_settings(std::string_view json)
{
    auto settings = read_app_settings_document(json);
    if (!settings)
        return std::unexpected(
            fmt::format("{} at {}", settings.error().message, position_text(json, settings.error().offset)));
    return std::move(*settings);
}

std::expected<AppSettings, std::string> parse_settings_text(std::string_view content)
{
    // Checked first, because clean and decode_at expect well-formed UTF-8.
    if (!platform::text::is_valid_utf8(content))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto cleaned = clean(content);
    auto settings = read_app_settings_document(cleaned.text);
    if (!settings) {
        // Point at the place in the file as the user sees it, not in the cleaned text.
        auto offset = settings.error().offset;
        // Each mark removed at or before the error offset adds its three bytes back. For a file
        // that starts with a mark followed by "{x", an error at cleaned offset 1 maps to 0 + 1 + 3
        // = 4, which is the 'x' in the file.
        std::size_t removed = 0;
        for (auto at : cleaned.removed_at)
            if (at <= offset)
                ++removed;
        auto in_content = cleaned.leading + offset + removed * BYTE_ORDER_MARK.size();
        return std::unexpected(fmt::format("{} at {}", settings.error().message, position_text(content, in_content)));
    }
    return std::move(*settings);
}

}
