// The settings reader: text cleaning and a strict JSON pull reader that fills the settings records while it reads.
//
// Why not a document parser: a strict reader must refuse repeated member names, which a map-based document silently
// collapses, and a skipped value must not cost memory or stack in proportion to its size or depth (a settings file
// may be any size). Values the records do not use are checked for well-formedness and dropped as they are read.
//
// Model: pure functions; the reader lives on the caller's stack for one call.
#include "src/helpers/resource_helper.hpp"

#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <functional>
#include <span>
#include <unordered_set>

namespace bravik_print_helper::helpers::resource_helper {

namespace {

struct ReadError {
    std::string message;
    std::size_t offset; // in the text given to the reader
};

template<typename T>
using Read = std::expected<T, ReadError>;

// ---- Text cleaning ----------------------------------------------------------------------------------------------

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at `text[at]`; returns the code point and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return { b0, 1 };
    if (b0 < 0xE0)
        return { char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F), 2 };
    if (b0 < 0xF0)
        return { char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3 };
    return { char32_t(b0 & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 | (byte(3) & 0x3F), 4 };
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

struct CleanedText {
    std::string text;
    std::size_t leading = 0;              // bytes trimmed from the front
    std::vector<std::size_t> removed_at;  // offsets in `text` where a byte-order mark was taken out
};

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

// ---- Strict JSON pull reader ------------------------------------------------------------------------------------

enum class Next { Object, Array, String, Number, True, False, Null, Invalid, End };

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) { }

    [[nodiscard]] std::size_t offset() const { return m_at; }

    [[nodiscard]] ReadError error(std::string message) const { return { std::move(message), m_at }; }
    [[nodiscard]] ReadError error_at(std::size_t at, std::string message) const { return { std::move(message), at }; }

    // What the value ahead is, after white space.
    Next peek()
    {
        skip_white_space();
        if (m_at >= m_text.size())
            return Next::End;
        switch (m_text[m_at]) {
        case '{': return Next::Object;
        case '[': return Next::Array;
        case '"': return Next::String;
        case 't': return Next::True;
        case 'f': return Next::False;
        case 'n': return Next::Null;
        case '-': return Next::Number;
        default: return (m_text[m_at] >= '0' && m_text[m_at] <= '9') ? Next::Number : Next::Invalid;
        }
    }

    Read<std::string> read_string()
    {
        std::string out;
        if (auto done = scan_string(&out); !done)
            return std::unexpected(done.error());
        return out;
    }

    // The members of the object ahead, in order; `on_member` reads (or skips) each value.
    Read<void> read_object(const std::function<Read<void>(std::string key, std::size_t key_offset)>& on_member)
    {
        skip_white_space();
        ++m_at; // '{'
        skip_white_space();
        if (consume('}'))
            return {};
        for (;;) {
            skip_white_space();
            auto key_offset = m_at;
            auto key = read_key();
            if (!key)
                return std::unexpected(key.error());
            if (auto done = on_member(std::move(*key), key_offset); !done)
                return done;
            auto more = after_element('}');
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return {};
        }
    }

    // The elements of the array ahead, in order; `on_element` reads (or skips) each value.
    Read<void> read_array(const std::function<Read<void>(std::size_t index)>& on_element)
    {
        skip_white_space();
        ++m_at; // '['
        skip_white_space();
        if (consume(']'))
            return {};
        for (std::size_t index = 0;; ++index) {
            if (auto done = on_element(index); !done)
                return done;
            auto more = after_element(']');
            if (!more)
                return std::unexpected(more.error());
            if (!*more)
                return {};
        }
    }

    Read<void> read_null() { return literal("null"); }

    // Checks the value ahead and drops it. Iterative, so nesting depth costs one byte of memory per level.
    Read<void> skip_value()
    {
        std::string open; // '{' or '[' per enclosing container
        for (;;) {
            // A value starts here.
            switch (peek()) {
            case Next::Object:
                ++m_at;
                skip_white_space();
                if (consume('}'))
                    break;
                open.push_back('{');
                if (auto key = skip_key(); !key)
                    return key;
                continue;
            case Next::Array:
                ++m_at;
                skip_white_space();
                if (consume(']'))
                    break;
                open.push_back('[');
                continue;
            default:
                if (auto done = skip_scalar(); !done)
                    return done;
                break;
            }
            // A value ended: close containers until another value must follow.
            for (;;) {
                if (open.empty())
                    return {};
                char close = open.back() == '{' ? '}' : ']';
                auto more = after_element(close);
                if (!more)
                    return std::unexpected(more.error());
                if (*more)
                    break;
                open.pop_back();
            }
            if (open.back() == '{')
                if (auto key = skip_key(); !key)
                    return key;
        }
    }

    // How a type error names the value ahead; reads past it.
    Read<std::string> describe_value()
    {
        auto start = m_at;
        switch (peek()) {
        case Next::Object:
            if (auto done = skip_value(); !done)
                return std::unexpected(done.error());
            return std::string("map");
        case Next::Array:
            if (auto done = skip_value(); !done)
                return std::unexpected(done.error());
            return std::string("sequence");
        case Next::String: {
            auto text = read_string();
            if (!text)
                return std::unexpected(text.error());
            return fmt::format("string \"{}\"", shorten(*text));
        }
        case Next::Number: {
            if (auto done = skip_scalar(); !done)
                return std::unexpected(done.error());
            auto lexeme = m_text.substr(start, m_at - start);
            bool integer = lexeme.find_first_of(".eE") == std::string_view::npos;
            return fmt::format("{} `{}`", integer ? "integer" : "floating point", shorten(lexeme));
        }
        case Next::True:
        case Next::False: {
            bool value = m_text[m_at] == 't';
            if (auto done = skip_scalar(); !done)
                return std::unexpected(done.error());
            return fmt::format("boolean `{}`", value);
        }
        case Next::Null:
            if (auto done = read_null(); !done)
                return std::unexpected(done.error());
            return std::string("null");
        case Next::End:
            return std::unexpected(error("EOF while parsing a value"));
        case Next::Invalid:
            break;
        }
        return std::unexpected(error("expected value"));
    }

    // Only white space may follow the document's value.
    Read<void> finish()
    {
        skip_white_space();
        if (m_at != m_text.size())
            return std::unexpected(error("trailing characters"));
        return {};
    }

private:
    static std::string shorten(std::string_view text)
    {
        constexpr std::size_t limit = 64;
        if (text.size() <= limit)
            return std::string(text);
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        return fmt::format("{}...", text.substr(0, cut));
    }

    void skip_white_space()
    {
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    bool consume(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    // After an element of a container closed by `close`: true when another element follows (its comma consumed).
    Read<bool> after_element(char close)
    {
        skip_white_space();
        if (m_at >= m_text.size())
            return std::unexpected(error(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list"));
        if (consume(close))
            return false;
        if (!consume(','))
            return std::unexpected(error(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
        skip_white_space();
        if (m_at < m_text.size() && m_text[m_at] == close)
            return std::unexpected(error("trailing comma"));
        return true;
    }

    // A member name and its colon.
    Read<std::string> read_key()
    {
        skip_white_space();
        if (m_at >= m_text.size())
            return std::unexpected(error("EOF while parsing an object"));
        if (m_text[m_at] != '"')
            return std::unexpected(error("key must be a string"));
        auto key = read_string();
        if (!key)
            return key;
        skip_white_space();
        if (!consume(':'))
            return std::unexpected(error(m_at >= m_text.size() ? "EOF while parsing an object" : "expected `:`"));
        return key;
    }

    Read<void> skip_key()
    {
        skip_white_space();
        if (m_at >= m_text.size())
            return std::unexpected(error("EOF while parsing an object"));
        if (m_text[m_at] != '"')
            return std::unexpected(error("key must be a string"));
        if (auto done = scan_string(nullptr); !done)
            return done;
        skip_white_space();
        if (!consume(':'))
            return std::unexpected(error(m_at >= m_text.size() ? "EOF while parsing an object" : "expected `:`"));
        return {};
    }

    Read<void> skip_scalar()
    {
        switch (peek()) {
        case Next::String: return scan_string(nullptr);
        case Next::Number: return number();
        case Next::True: return literal("true");
        case Next::False: return literal("false");
        case Next::Null: return literal("null");
        case Next::End: return std::unexpected(error("EOF while parsing a value"));
        default: return std::unexpected(error("expected value"));
        }
    }

    Read<void> literal(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word) {
            auto start = m_at;
            while (m_at < m_text.size() && m_at - start < word.size() && m_text[m_at] == word[m_at - start])
                ++m_at;
            return std::unexpected(error(m_at >= m_text.size() ? "EOF while parsing a value" : "expected ident"));
        }
        m_at += word.size();
        return {};
    }

    Read<void> number()
    {
        auto start = m_at;
        auto digit = [&] { return m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9'; };
        auto digits = [&] {
            if (!digit())
                return false;
            while (digit())
                ++m_at;
            return true;
        };
        consume('-');
        if (consume('0')) {
            if (digit())
                return std::unexpected(error("invalid number"));
        } else if (!digits()) {
            return std::unexpected(error("invalid number"));
        }
        if (consume('.') && !digits())
            return std::unexpected(error("invalid number"));
        if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
            ++m_at;
            if (!consume('+'))
                consume('-');
            if (!digits())
                return std::unexpected(error("invalid number"));
        }
        if (overflows_double(m_text.substr(start, m_at - start)))
            return std::unexpected(error_at(start, "number out of range"));
        return {};
    }

    // A number too large for a double has no value a reader could hand on; one too small is zero.
    static bool overflows_double(std::string_view lexeme)
    {
        double value;
        if (std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value).ec != std::errc::result_out_of_range)
            return false;
        // Out of range either way: decide by the decimal exponent of the first significant digit.
        long long exponent = 0;
        auto e = lexeme.find_first_of("eE");
        if (e != std::string_view::npos) {
            bool negative = lexeme[e + 1] == '-';
            for (auto c : lexeme.substr(e + 1))
                if (c >= '0' && c <= '9')
                    exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
            if (negative)
                exponent = -exponent;
        }
        auto mantissa = lexeme.substr(0, e);
        auto point = mantissa.find('.');
        auto integer_digits = static_cast<long long>((point == std::string_view::npos ? mantissa.size() : point) - (mantissa[0] == '-' ? 1 : 0));
        auto first = mantissa.find_first_of("123456789");
        if (first == std::string_view::npos)
            return false;
        long long position = point == std::string_view::npos || first < point
            ? integer_digits - 1 - static_cast<long long>(first - (mantissa[0] == '-' ? 1 : 0))
            : -static_cast<long long>(first - point);
        return exponent + position > 0;
    }

    Read<unsigned> hex4()
    {
        if (m_text.size() - m_at < 4)
            return std::unexpected(error("EOF while parsing a string"));
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return std::unexpected(error("invalid escape"));
            value = value << 4 | d;
            ++m_at;
        }
        return value;
    }

    static void append_utf8(std::string& out, char32_t c)
    {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    // Reads the string ahead (opening quote included) into `out`, or only checks it when `out` is null.
    Read<void> scan_string(std::string* out)
    {
        ++m_at; // '"'
        for (;;) {
            auto start = m_at;
            while (m_at < m_text.size()) {
                auto byte = static_cast<unsigned char>(m_text[m_at]);
                if (byte == '"' || byte == '\\' || byte < 0x20)
                    break;
                ++m_at;
            }
            if (out)
                out->append(m_text.substr(start, m_at - start));
            if (m_at >= m_text.size())
                return std::unexpected(error("EOF while parsing a string"));
            char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return {};
            }
            if (c != '\\')
                return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            ++m_at;
            if (m_at >= m_text.size())
                return std::unexpected(error("EOF while parsing a string"));
            char escape = m_text[m_at++];
            char simple = 0;
            switch (escape) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: --m_at; return std::unexpected(error("invalid escape"));
            }
            if (simple) {
                if (out)
                    out->push_back(simple);
                continue;
            }
            auto unit = hex4();
            if (!unit)
                return std::unexpected(unit.error());
            char32_t code = *unit;
            if (code >= 0xDC00 && code <= 0xDFFF)
                return std::unexpected(error("lone trailing surrogate in hex escape"));
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (m_text.substr(m_at, 2) != "\\u")
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                m_at += 2;
                auto low = hex4();
                if (!low)
                    return std::unexpected(low.error());
                if (*low < 0xDC00 || *low > 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (out)
                append_utf8(*out, code);
        }
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

// ---- The records ------------------------------------------------------------------------------------------------

ReadError invalid_type(JsonReader& reader, std::string_view expected)
{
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
    switch (reader.peek()) {
    case Next::Object: {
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
            count = index + 1;
            if (index < members.size())
                return read_member(index);
            return reader.skip_value();
        });
        if (!done)
            return done;
        if (count < members.size())
            return std::unexpected(reader.error_at(start, fmt::format("invalid length {}, expected {} with {} element{}", count,
                expecting, members.size(), members.size() == 1 ? "" : "s")));
        if (count > members.size())
            return std::unexpected(reader.error_at(start, fmt::format("invalid length {}, expected fewer elements in array", count)));
        return {};
    }
    default:
        return std::unexpected(invalid_type(reader, expecting));
    }
}

Read<std::optional<std::string>> read_optional_text(JsonReader& reader)
{
    switch (reader.peek()) {
    case Next::Null:
        if (auto done = reader.read_null(); !done)
            return std::unexpected(done.error());
        return std::optional<std::string> {};
    case Next::String: {
        auto text = reader.read_string();
        if (!text)
            return std::unexpected(text.error());
        return std::optional<std::string>(std::move(*text));
    }
    default:
        return std::unexpected(invalid_type(reader, "a string"));
    }
}

Read<std::optional<std::map<std::string, std::string>>> read_optional_log_levels(JsonReader& reader)
{
    switch (reader.peek()) {
    case Next::Null:
        if (auto done = reader.read_null(); !done)
            return std::unexpected(done.error());
        return std::optional<std::map<std::string, std::string>> {};
    case Next::Object: {
        std::map<std::string, std::string> levels;
        auto done = reader.read_object([&](std::string key, std::size_t) -> Read<void> {
            if (reader.peek() != Next::String)
                return std::unexpected(invalid_type(reader, "a string"));
            auto value = reader.read_string();
            if (!value)
                return std::unexpected(value.error());
            levels.insert_or_assign(std::move(key), std::move(*value));
            return {};
        });
        if (!done)
            return std::unexpected(done.error());
        return std::optional(std::move(levels));
    }
    default:
        return std::unexpected(invalid_type(reader, "a map"));
    }
}

constexpr std::array<std::string_view, 3> CLIENT_OPTIONS_MEMBERS { "DerozOzazeApiUrl", "AuthenticationApiUri", "UpdateEndpointUri" };
constexpr std::array<std::string_view, 1> LOGGING_OPTIONS_MEMBERS { "LogLevel" };
constexpr std::array<std::string_view, 3> APP_SETTINGS_MEMBERS { "Client", "AllowedHosts", "Logging" };

Read<ClientOptions> read_client_options(JsonReader& reader)
{
    ClientOptions options;
    std::optional<std::string>* slots[] = { &options.DerozOzazeApiUrl, &options.AuthenticationApiUri, &options.UpdateEndpointUri };
    auto done = read_record(reader, expecting_client_options(), CLIENT_OPTIONS_MEMBERS, [&](std::size_t index) -> Read<void> {
        auto text = read_optional_text(reader);
        if (!text)
            return std::unexpected(text.error());
        *slots[index] = std::move(*text);
        return {};
    });
    if (!done)
        return std::unexpected(done.error());
    return options;
}

Read<std::optional<ClientOptions>> read_optional_client_options(JsonReader& reader)
{
    if (reader.peek() == Next::Null) {
        if (auto done = reader.read_null(); !done)
            return std::unexpected(done.error());
        return std::optional<ClientOptions> {};
    }
    auto options = read_client_options(reader);
    if (!options)
        return std::unexpected(options.error());
    return std::optional(std::move(*options));
}

Read<LoggingOptions> read_logging_options(JsonReader& reader)
{
    LoggingOptions options;
    auto done = read_record(reader, expecting_logging_options(), LOGGING_OPTIONS_MEMBERS, [&](std::size_t) -> Read<void> {
        auto levels = read_optional_log_levels(reader);
        if (!levels)
            return std::unexpected(levels.error());
        options.LogLevel = std::move(*levels);
        return {};
    });
    if (!done)
        return std::unexpected(done.error());
    return options;
}

Read<std::optional<LoggingOptions>> read_optional_logging_options(JsonReader& reader)
{
    if (reader.peek() == Next::Null) {
        if (auto done = reader.read_null(); !done)
            return std::unexpected(done.error());
        return std::optional<LoggingOptions> {};
    }
    auto options = read_logging_options(reader);
    if (!options)
        return std::unexpected(options.error());
    return std::optional(std::move(*options));
}

Read<AppSettings> read_app_settings_document(std::string_view json)
{
    JsonReader reader(json);
    AppSettings settings;
    auto done = read_record(reader, expecting_app_settings(), APP_SETTINGS_MEMBERS, [&](std::size_t index) -> Read<void> {
        switch (index) {
        case 0: {
            auto client = read_optional_client_options(reader);
            if (!client)
                return std::unexpected(client.error());
            settings.Client = std::move(*client);
            return {};
        }
        case 1: {
            auto hosts = read_optional_text(reader);
            if (!hosts)
                return std::unexpected(hosts.error());
            settings.AllowedHosts = std::move(*hosts);
            return {};
        }
        default: {
            auto logging = read_optional_logging_options(reader);
            if (!logging)
                return std::unexpected(logging.error());
            settings.Logging = std::move(*logging);
            return {};
        }
        }
    });
    if (!done)
        return std::unexpected(done.error());
    if (auto end = reader.finish(); !end)
        return std::unexpected(end.error());
    return settings;
}

}

std::string clean_settings_text(std::string_view text)
{
    return clean(text).text;
}

std::expected<AppSettings, std::string> read_app_settings(std::string_view json)
{
    auto settings = read_app_settings_document(json);
    if (!settings)
        return std::unexpected(fmt::format("{} at {}", settings.error().message, position_text(json, settings.error().offset)));
    return std::move(*settings);
}

std::expected<AppSettings, std::string> parse_settings_text(std::string_view content)
{
    if (!platform::text::is_valid_utf8(content))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto cleaned = clean(content);
    auto settings = read_app_settings_document(cleaned.text);
    if (!settings) {
        // Point at the place in the file as the user sees it, not in the cleaned text.
        auto offset = settings.error().offset;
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
