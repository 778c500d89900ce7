/*
 * Tests Base64 with the standard alphabet. Each input is decoded under both padding rules and
 * checked against the result expected for each. A refusal always carries the text "not valid
 * Base64". A second test round-trips encoder output of several lengths through the decoder.
 */
#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using platform::base64::decode_base64;
using platform::base64::encode_base64;
using platform::base64::Padding;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A nullopt in either field means that padding rule must refuse the input.
struct Case {
    const char* input;
    std::optional<Bytes> required; // nullopt: refused
    std::optional<Bytes> optional;
};

}

// Only whole texts decode: no whitespace, padding only at the end and only in the exact amount.
// Unpadded text is accepted only under Padding::Optional. For example, "aA" carries 12 bits, of
// which 8 form the byte and the last 4 must be zero.
TEST(Base64, DecodesWholeTextsOnlyUnderEitherPaddingRule)
{
    const Case cases[] = {
        { "", Bytes {}, Bytes {} },
        { "AAEC", Bytes { 0, 1, 2 }, Bytes { 0, 1, 2 } },
        { "+/+/", Bytes { 0xfb, 0xff, 0xbf }, Bytes { 0xfb, 0xff, 0xbf } },
        { "aGk=", bytes_of("hi"), bytes_of("hi") },
        { "aA==", bytes_of("h"), bytes_of("h") },
        { "aGk", std::nullopt, bytes_of("hi") },
        { "aA", std::nullopt, bytes_of("h") },
        // Broken padding and stray characters.
        { "aA=", std::nullopt, std::nullopt },
        { "aGk==", std::nullopt, std::nullopt },
        { "aA===", std::nullopt, std::nullopt },
        { "====", std::nullopt, std::nullopt },
        { "aA==aA==", std::nullopt, std::nullopt },
        { "a", std::nullopt, std::nullopt },
        { "aGk=\n", std::nullopt, std::nullopt },
        { " aGk=", std::nullopt, std::nullopt },
        { "!!", std::nullopt, std::nullopt },
        { "aG-_", std::nullopt, std::nullopt }, // the URL-safe alphabet is another encoding
        // Bits past the last byte must be zero, or two texts would decode to the same bytes.
        { "aB==", std::nullopt, std::nullopt },
        { "aGl=", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        // Each input runs under both rules, with the expectation taken from the matching field.
        for (auto [padding, expected] :
            { std::pair { Padding::Required, c.required }, std::pair { Padding::Optional, c.optional } }) {
            auto decoded = decode_base64(c.input, padding);
            SCOPED_TRACE(testing::Message()
                << '"' << c.input << "\" padding " << (padding == Padding::Required ? "required" : "optional"));
            if (expected) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error();
                EXPECT_EQ(*decoded, *expected);
            } else {
                ASSERT_FALSE(decoded.has_value());
                EXPECT_EQ(decoded.error(), "not valid Base64");
            }
        }
    }
}

// The encoder always pads. Output for 1, 2 and 3 bytes shows each remainder.
TEST(Base64, EncodingRoundTripsEveryRemainderAndByteValue)
{
    EXPECT_EQ(encode_base64({}), "");
    EXPECT_EQ(encode_base64(bytes_of("h")), "aA==");
    EXPECT_EQ(encode_base64(bytes_of("hi")), "aGk=");
    EXPECT_EQ(encode_base64(bytes_of("hi!")), "aGkh");
    Bytes all;
    // 256 × 3 + 2 = 770 bytes, with values wrapping, so every byte value occurs.
    for (int i = 0; i < 256 * 3 + 2; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    for (std::size_t size : { 0u, 1u, 2u, 3u, 255u, 256u, 257u, 770u }) {
        Bytes part(all.begin(), all.begin() + size);
        auto text = encode_base64(part);
        EXPECT_EQ(text.size() % 4, 0u);
        // The padding argument is omitted here, so the decoder's default rule must accept the
        // encoder's padded output.
        auto back = decode_base64(text);
        ASSERT_TRUE(back.has_value()) << size;
        EXPECT_EQ(*back, part);
    }
}
