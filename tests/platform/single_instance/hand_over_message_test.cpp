/*
 * Tests the hand-over frame codec. A frame is a fixed-size header followed by a payload. The
 * header cases build a four-byte tag followed by a big-endian 32-bit payload length. The payload
 * cases build a big-endian argument count, then each argument as a length-prefixed byte string,
 * then the length-prefixed directory, with nothing after it. The round-trip test encodes a
 * HandOver, splits the frame at FRAME_HEADER_SIZE and decodes both halves, as a receiver reading a
 * stream would.
 */
#include "platform/single_instance/hand_over_message.hpp"

#include <gtest/gtest.h>

using namespace platform::single_instance;
using namespace std::string_literals;

namespace {

// Most significant byte first: be32(4) gives the bytes 00 00 00 04, and each static_cast keeps
// only the low eight bits of its shifted value.
std::string be32(std::uint32_t v)
{
    return { static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v) };
}

}

TEST(HandOverMessage, RoundTripsArgumentsAndDirectoryByteForByte)
{
    // The codec must be byte-exact with no text checks: the cases include no arguments, an empty
    // argument, an embedded NUL (the explicit length 10 keeps it) and bytes that are not UTF-8.
    HandOver cases[] = {
        { {}, "" },
        { { "/opt/app/bin/app" }, "/home/u" },
        { { "a", "", "two words", std::string("nul\0inside", 10), "\xff\xfe not utf-8" }, "/tmp/d\xc3\xa9j\xc3\xa0" },
    };
    for (auto const& original : cases) {
        auto frame = encode_hand_over(original);
        ASSERT_TRUE(frame);
        auto length = decode_frame_header(std::string_view(*frame).substr(0, FRAME_HEADER_SIZE));
        ASSERT_TRUE(length) << length.error();
        // The length in the header must cover exactly the bytes after the header, no more and no
        // less.
        ASSERT_EQ(*length, frame->size() - FRAME_HEADER_SIZE);
        auto decoded = decode_hand_over_payload(std::string_view(*frame).substr(FRAME_HEADER_SIZE));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, original);
    }
}

TEST(HandOverMessage, RefusesToEncodeMoreThanTheBound)
{
    // A single argument of MAX_PAYLOAD_SIZE bytes fills the whole bound on its own, so the count
    // and length prefixes push the payload past it.
    HandOver huge { { std::string(MAX_PAYLOAD_SIZE, 'x') }, "/" };
    EXPECT_FALSE(encode_hand_over(huge));
}

TEST(HandOverMessage, RejectsMalformedHeaders)
{
    struct Case {
        const char* name;
        std::string header;
    } cases[] = {
        { "wrong magic", "HTTP" + be32(4) },
        { "length over the bound", "SIH1" + be32(MAX_PAYLOAD_SIZE + 1) },
        { "largest length", "SIH1" + be32(0xffffffff) },
        { "short header", "SIH1" },
    };
    for (auto const& c : cases)
        EXPECT_FALSE(decode_frame_header(c.header)) << c.name;
    // A length of exactly MAX_PAYLOAD_SIZE is accepted while MAX_PAYLOAD_SIZE + 1 is refused, so
    // the bound is inclusive.
    EXPECT_EQ(decode_frame_header("SIH1" + be32(MAX_PAYLOAD_SIZE)), MAX_PAYLOAD_SIZE);
}

TEST(HandOverMessage, RejectsMalformedPayloads)
{
    struct Case {
        const char* name;
        std::string payload;
    } cases[] = {
        { "empty", "" },
        { "count cut short", "\0\0"s },
        { "more arguments than bytes", be32(1000) + be32(0) },
        { "argument runs past the end", be32(1) + be32(50) + "abc" + be32(0) },
        { "directory missing", be32(1) + be32(1) + "a" },
        { "directory runs past the end", be32(0) + be32(9) + "/tmp" },
        { "bytes after the directory", be32(0) + be32(1) + "/" + "extra" },
    };
    // The s suffix on "\0\0"s keeps both NULs in the string. "more arguments than bytes" claims
    // 1000 arguments but only four bytes follow.
    for (auto const& c : cases)
        EXPECT_FALSE(decode_hand_over_payload(c.payload)) << c.name;
}
