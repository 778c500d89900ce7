/*
 * Tests lossy UTF-8 decoding against a table of inputs. For each case it checks the exact output,
 * that the output is valid UTF-8, and that is_valid_utf8 on the input is true only when decoding
 * left it unchanged. A truncated but well-formed prefix becomes one U+FFFD. Each byte that cannot
 * start or continue a valid sequence gets its own U+FFFD. A separate test checks that one bad byte
 * in a large buffer changes only its own spot.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using platform::text::decode_utf8_lossy;
using platform::text::is_valid_utf8;

namespace {

// Three bytes long, so replacing a single bad byte grows the output by two.
const std::string R = "\xEF\xBF\xBD"; // U+FFFD

struct Case {
    std::string name;
    std::string input;
    std::string expected;
};

// Returns count copies of text; used for table rows that expect several replacements in a row.
std::string repeat(const std::string& text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce)
{
    // Trace of "overlong three-byte": E0 allows only A0..BF as its second byte, so E0 alone is the
    // maximal subpart (one R), and 80 and AF are stray continuations (one R each), giving three.
    // "above U+10FFFF" gives four the same way, because F4 allows only 80..8F next.
    const Case cases[] = {
        { "empty", "", "" },
        { "ascii", "abc\n", "abc\n" },
        { "nul bytes are kept", std::string("a\0b\0", 4), std::string("a\0b\0", 4) },
        { "valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { "lone continuation", "a\x80z", "a" + R + "z" },
        { "byte never valid", "\xFF\xFE", R + R },
        { "lead above F4", "\xF5\x80", R + R },
        { "overlong two-byte", "\xC0\xAF", R + R },
        { "overlong three-byte", "\xE0\x80\xAF", R + R + R },
        { "surrogate", "\xED\xA0\x80", R + R + R },
        { "above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R },
        { "truncated at end", "ok\xE2\x82", "ok" + R },
        { "truncated before ascii",
            "\xE2\x82"
            "A",
            R + "A" },
        { "truncated four-byte at end", "\xF0\x9F\x98", R },
        { "truncated four-byte mid text", "Hello \xF0\x90\x80World", "Hello " + R + "World" },
        { "unicode table 3-8", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", repeat(R, 8) + "A" },
        { "unicode table 3-9", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", repeat(R, 8) + "A" },
        { "unicode table 3-10", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", repeat(R, 5) + "A" + R + R + "B" },
        { "unicode table 3-11", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", repeat(R, 4) + "A" },
        { "line feed kept after bad byte", "\xFF\n", R + "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string decoded = decode_utf8_lossy(c.input);
        EXPECT_EQ(decoded, c.expected);
        EXPECT_TRUE(is_valid_utf8(decoded));
        // The input counts as valid exactly when the decoder returned it unchanged.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(DecodeUtf8Lossy, OneBadByteInAMebibyte)
{
    std::string input(1 << 20, 'x');
    // Every byte before the bad one is ASCII, so its replacement starts at the same offset in the
    // output, and the total size grows by exactly two.
    input[12345] = '\xFF';
    std::string decoded = decode_utf8_lossy(input);
    EXPECT_EQ(decoded.size(), input.size() + 2);
    EXPECT_EQ(decoded.substr(12345, 3), R);
}

TEST(Utf8Lossy, ReplacesEachMalformedSequenceOnce)
{
    // A second, smaller set of cases that overlaps the table above, run through a lambda wrapper.
    const auto utf8_lossy = [](std::string_view bytes) { return platform::text::decode_utf8_lossy(bytes); };
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_lossy("plain"), "plain");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x9A\x80"), "\xF0\x9F\x9A\x80");
    EXPECT_EQ(utf8_lossy("a\xF0\x9F\x9A"), "a" + r); // truncated at the end
    // The literal is split so that "A" is not read as part of the hex escape: "\x9FA" would be a
    // single escape.
    EXPECT_EQ(utf8_lossy("\xF0\x9F"
                         "A"),
        r + "A"); // broken by an ASCII byte, which survives
    EXPECT_EQ(utf8_lossy("\xC0\xAF"), r + r); // overlong lead
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r); // surrogate
    EXPECT_EQ(utf8_lossy("\x80\xBF"), r + r); // stray continuations
}
