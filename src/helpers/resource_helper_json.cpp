// The strict JSON pull reader. See resource_helper_json.hpp.
#include "src/helpers/resource_helper_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace bravik_print_helper::helpers::resource_helper::json {

// Classifies the value by its first byte after white space and does not check the rest of the
// token, so "tx" still reports True and the reading call reports the error. A '-' or a digit is
// Number, any other byte is Invalid, and the end of the text is End.
Next JsonReader::peek()
{
    skip_white_space();
    if (m_at >= m_text.size())
        return Next::End;
    switch (m_text[m_at]) {
    case '{':
        return Next::Object;
    case '[':
        return Next::Array;
    case '"':
        return Next::String;
    case 't':
        return Next::True;
    case 'f':
        return Next::False;
    case 'n':
        return Next::Null;
    case '-':
        return Next::Number;
    default:
        return (m_text[m_at] >= '0' && m_text[m_at] <= '9') ? Next::Number : Next::Invalid;
    }
}

// Decodes through scan_string, which skips the first byte as the opening quote, so callers check
// that peek() reports String first.
Read<std::string> JsonReader::read_string()
{
    std::string out;
    if (auto done = scan_string(&out); !done)
        return std::unexpected(done.error());
    return out;
}

// Expects peek() to have reported Object, because the '{' is skipped without a check. Each member
// goes to on_member with its decoded key and with key_offset at the key's opening quote, so errors
// can point at the key. on_member must consume exactly that member's value, since after_element
// then expects a comma or '}'. An empty object returns without calling on_member.
Read<void> JsonReader::read_object(const std::function<Read<void>(std::string key, std::size_t key_offset)>& on_member)
{
    skip_white_space();
    ++m_at; // '{'
    skip_white_space();
    if (consume('}'))
        return {};
    for (;;) {
        skip_white_space();
        // Taken after white space, so the offset is the key's quote and not the spaces before it.
        auto key_offset = m_at;
        auto key = read_key();
        if (!key)
            return std::unexpected(key.error());
        if (auto done = on_member(std::move(*key), key_offset); !done)
            return done;
        // false when '}' closed the object; true when a comma was consumed and another key must
        // follow.
        auto more = after_element('}');
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            return {};
    }
}

// Same contract as read_object, for '['. index counts from 0, and on_element must consume exactly
// one value.
Read<void> JsonReader::read_array(const std::function<Read<void>(std::size_t index)>& on_element)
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

// Walks nested values with an explicit stack instead of recursion. `open` holds one byte for each
// container still open. For [1,{"a":2}] it pushes '[', skips 1 and finds a comma, then pushes '{'
// and skips the key "a" and the 2. The closing loop then pops '{' on '}' and '[' on ']', and the
// call returns once open is empty.
Read<void> JsonReader::skip_value()
{
    std::string open; // '{' or '[' per enclosing container
    for (;;) {
        // A value starts here.
        switch (peek()) {
        case Next::Object:
            ++m_at;
            skip_white_space();
            // An empty container is already a complete value, so it goes to the closing loop
            // without being pushed.
            if (consume('}'))
                break;
            open.push_back('{');
            // Inside an object the next value is a member value, so its key and colon are consumed
            // first.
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
            // End and Invalid also land here, where skip_scalar turns them into the EOF or
            // "expected value" error.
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
            // A comma was consumed, so another value follows in this same container and closing
            // stops.
            if (*more)
                break;
            // This container has ended, and its end is also the end of a value in the enclosing
            // container.
            open.pop_back();
        }
        // open is non-empty here, because the closing loop breaks only on a comma inside a
        // container.
        if (open.back() == '{')
            if (auto key = skip_key(); !key)
                return key;
    }
}

Read<std::string> JsonReader::describe_value()
{
    // Kept so that a number's exact text can be cut from the input after it is skipped.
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
        // Classified by its text: "12" is an integer, while "1.0" and "1e3" are floating point.
        bool integer = lexeme.find_first_of(".eE") == std::string_view::npos;
        return fmt::format("{} `{}`", integer ? "integer" : "floating point", shorten(lexeme));
    }
    case Next::True:
    case Next::False: {
        // Read before skip_scalar moves m_at past the word.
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

// Call after the top-level value; m_at must then reach the end of the text, with only white space
// between.
Read<void> JsonReader::finish()
{
    skip_white_space();
    if (m_at != m_text.size())
        return std::unexpected(error("trailing characters"));
    return {};
}

std::string JsonReader::shorten(std::string_view text)
{
    // Longer text is cut to at most 64 bytes plus "...". The cut steps back over UTF-8
    // continuation bytes so that a multi-byte character is never split. If byte 64 continues a
    // character that starts at byte 63, the cut becomes 63.
    constexpr std::size_t limit = 64;
    if (text.size() <= limit)
        return std::string(text);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return fmt::format("{}...", text.substr(0, cut));
}

void JsonReader::skip_white_space()
{
    // Only the four JSON white-space bytes are skipped here; other Unicode spaces are not.
    while (m_at < m_text.size()) {
        char c = m_text[m_at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++m_at;
    }
}

bool JsonReader::consume(char c)
{
    if (m_at < m_text.size() && m_text[m_at] == c) {
        ++m_at;
        return true;
    }
    return false;
}

// For "[1, ]" the comma after the 1 is consumed, then ']' follows, and "trailing comma" is
// reported at that ']'.
Read<bool> JsonReader::after_element(char close)
{
    skip_white_space();
    // Checked first, so text that ends before the closer reports EOF rather than the comma error.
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

// Leaves m_at on the member's value. A key that is not a string, as in {1:2}, fails with "key must
// be a string" at the key.
Read<std::string> JsonReader::read_key()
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

// Makes the same checks as read_key, but scan_string gets null, so the name is checked without
// building a string.
Read<void> JsonReader::skip_key()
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

Read<void> JsonReader::skip_scalar()
{
    switch (peek()) {
    case Next::String:
        return scan_string(nullptr);
    case Next::Number:
        return number();
    case Next::True:
        return literal("true");
    case Next::False:
        return literal("false");
    case Next::Null:
        return literal("null");
    case Next::End:
        return std::unexpected(error("EOF while parsing a value"));
    default:
        return std::unexpected(error("expected value"));
    }
}

// On a mismatch, m_at moves over the matching prefix so the error points at the first differing
// byte. "nulx" fails at 'x' with "expected ident", while "nul" at the end of the text fails as
// EOF.
Read<void> JsonReader::literal(std::string_view word)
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

// Follows the JSON number grammar: an optional '-', then a single 0 or a run of digits, then an
// optional fraction and an optional exponent, each needing at least one digit. "01", "1.", "1e"
// and a lone "-" all fail. On success m_at rests on the first byte after the number.
Read<void> JsonReader::number()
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
    // A leading zero may not be followed by more integer digits.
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
        // At most one sign is accepted after the exponent letter.
        if (!consume('+'))
            consume('-');
        if (!digits())
            return std::unexpected(error("invalid number"));
    }
    if (overflows_double(m_text.substr(start, m_at - start)))
        return std::unexpected(error_at(start, "number out of range"));
    return {};
}

// from_chars reports result_out_of_range for both overflow and underflow, so only those lexemes
// reach the exponent reasoning below. The lexeme comes from number(), so an 'e' is always followed
// by a sign or a digit.
bool JsonReader::overflows_double(std::string_view lexeme)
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
    auto integer_digits = static_cast<long long>(
        (point == std::string_view::npos ? mantissa.size() : point) - (mantissa[0] == '-' ? 1 : 0));
    auto first = mantissa.find_first_of("123456789");
    // An all-zero mantissa such as "0e999" is zero, not out of range.
    if (first == std::string_view::npos)
        return false;
    // position is the power of ten of the first nonzero digit. For "12e308" it is 1, and 308 + 1 >
    // 0 means overflow. For "0.001e-400" it is -3, and the total of -403 is an underflow that
    // reads as zero and is accepted.
    long long position = point == std::string_view::npos || first < point
        ? integer_digits - 1 - static_cast<long long>(first - (mantissa[0] == '-' ? 1 : 0))
        : -static_cast<long long>(first - point);
    return exponent + position > 0;
}

// Reads exactly four hex digits of either case, most significant first, advancing past each one,
// so "00e9" gives 0xE9. Fewer than four bytes left counts as EOF inside a string.
Read<unsigned> JsonReader::hex4()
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

// Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, otherwise four. For
// example 0xE9 becomes 0xC3 0xA9.
void JsonReader::append_utf8(std::string& out, char32_t c)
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

// Copies each run of plain bytes in one append, stopping at a quote, a backslash or a raw control
// byte below 0x20, which JSON requires to be escaped. Bytes from 0x80 up pass through unchanged,
// so UTF-8 validity is not checked here.
Read<void> JsonReader::scan_string(std::string* out)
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
        case '"':
            simple = '"';
            break;
        case '\\':
            simple = '\\';
            break;
        case '/':
            simple = '/';
            break;
        case 'b':
            simple = '\b';
            break;
        case 'f':
            simple = '\f';
            break;
        case 'n':
            simple = '\n';
            break;
        case 'r':
            simple = '\r';
            break;
        case 't':
            simple = '\t';
            break;
        case 'u':
            break;
        default:
            // Steps back so the error offset is the escape letter and not the byte after it.
            --m_at;
            return std::unexpected(error("invalid escape"));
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
        // A low surrogate with no high surrogate before it is refused.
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

}
