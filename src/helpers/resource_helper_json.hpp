// A strict JSON pull reader for the settings reader: one value read piece by piece, checked as it goes (RFC 8259
// grammar only: no comments, no trailing commas, nothing after the value, strings checked for escapes and control
// characters, numbers beyond a double's range refused). Values nobody needs are checked and dropped without building
// anything, iteratively, so neither size nor nesting depth costs stack.
//
// Model: one reader per call, on the caller's stack; it views a text it does not own. Internal to resource_helper.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace bravik_print_helper::helpers::resource_helper::json {

struct ReadError {
    std::string message;
    std::size_t offset; // in the text given to the reader
};

template<typename T>
using Read = std::expected<T, ReadError>;

enum class Next { Object, Array, String, Number, True, False, Null, Invalid, End };

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : m_text(text) { }

    [[nodiscard]] std::size_t offset() const { return m_at; }

    [[nodiscard]] ReadError error(std::string message) const { return { std::move(message), m_at }; }
    [[nodiscard]] ReadError error_at(std::size_t at, std::string message) const { return { std::move(message), at }; }

    // What the value ahead is, after white space.
    Next peek();

    Read<std::string> read_string();

    // The members of the object ahead, in order; `on_member` reads (or skips) each value.
    Read<void> read_object(const std::function<Read<void>(std::string key, std::size_t key_offset)>& on_member);

    // The elements of the array ahead, in order; `on_element` reads (or skips) each value.
    Read<void> read_array(const std::function<Read<void>(std::size_t index)>& on_element);

    Read<void> read_null() { return literal("null"); }

    // Checks the value ahead and drops it. Iterative, so nesting depth costs one byte of memory per level.
    Read<void> skip_value();

    // How a type error names the value ahead; reads past it.
    Read<std::string> describe_value();

    // Only white space may follow the document's value.
    Read<void> finish();

private:
    static std::string shorten(std::string_view text);

    void skip_white_space();

    bool consume(char c);

    // After an element of a container closed by `close`: true when another element follows (its comma consumed).
    Read<bool> after_element(char close);

    // A member name and its colon.
    Read<std::string> read_key();

    Read<void> skip_key();

    Read<void> skip_scalar();

    Read<void> literal(std::string_view word);

    Read<void> number();

    // A number too large for a double has no value a reader could hand on; one too small is zero.
    static bool overflows_double(std::string_view lexeme);

    Read<unsigned> hex4();

    static void append_utf8(std::string& out, char32_t c);

    // Reads the string ahead (opening quote included) into `out`, or only checks it when `out` is null.
    Read<void> scan_string(std::string* out);

    std::string_view m_text;
    std::size_t m_at = 0;
};

}
