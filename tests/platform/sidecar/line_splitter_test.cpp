/*
 * Checks how LineSplitter turns a byte stream, fed in chunks, into lines. Each chunk goes in
 * through append, complete lines come out through next_line, and finish gives any unterminated
 * rest. The cases expect each terminator to stay on its line, and a carriage return to end a line
 * only when no line feed follows among the bytes held. Lines longer than MAX_LINE_BYTES are
 * expected to come out once, cut to the cap and flagged, with the rest dropped up to the next
 * terminator, while pending_bytes stays within the cap plus one chunk.
 */
#include "platform/sidecar/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::sidecar::LineSplitter;
using platform::sidecar::MAX_LINE_BYTES;
using platform::sidecar::SplitLine;

namespace {

// Feeds the chunks one at a time, taking every complete line after each, then the last line at the end.
std::vector<std::string> split(const std::vector<std::string>& chunks)
{
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        splitter.append(chunk);
        // Draining after every append matters: "a\r" on its own already yields a line before the
        // next chunk can bring a line feed.
        while (auto line = splitter.next_line())
            lines.push_back(line->bytes);
    }
    // finish hands back the bytes left without a terminator, such as "rest" after "a\n".
    if (auto last = splitter.finish())
        lines.push_back(last->bytes);
    return lines;
}

}

TEST(LineSplitter, SplitsTheBytesAtHand)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // "a\rb\nc" keeps the carriage return inside the first line because the line feed came in the
    // same chunk; with "a\r" then "\nb" the carriage return ends a line alone and the line feed
    // becomes an empty line.
    const Case cases[] = {
        { "nothing", { "" }, {} },
        { "line feeds", { "a\nb\n" }, { "a\n", "b\n" } },
        { "carriage returns", { "a\rb\r" }, { "a\r", "b\r" } },
        { "crlf", { "a\r\nb\r\n" }, { "a\r\n", "b\r\n" } },
        { "a line feed anywhere wins over an earlier carriage return", { "a\rb\nc" }, { "a\rb\n", "c" } },
        { "carriage return then line feed in the next chunk", { "a\r", "\nb" }, { "a\r", "\n", "b" } },
        { "a line across chunks", { "ab", "c", "d\n" }, { "abcd\n" } },
        { "empty lines", { "\n\n\r\r" }, { "\n", "\n", "\r", "\r" } },
        { "last line unterminated", { "a\nrest" }, { "a\n", "rest" } },
        { "nul bytes", { std::string("a\0b\n\0", 5) }, { std::string("a\0b\n", 4), std::string("\0", 1) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.chunks), c.lines);
    }
}

TEST(LineSplitter, LongLineInManySmallChunks)
{
    // 2000 chunks of 512 bytes make 1,024,000 bytes before the line feed, so one line spans many
    // appends.
    std::vector<std::string> chunks(2000, std::string(512, 'x'));
    chunks.push_back("\nnext");
    auto lines = split(chunks);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2000u * 512 + 1);
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[1], "next");
}

namespace {

struct Split {
    std::vector<SplitLine> lines;
    // Largest pending_bytes seen right after an append, before lines are taken out.
    std::size_t most_held = 0;
};

// Feeds `count` bytes "x", then `tail`, in chunks of `chunk` bytes without ever holding the whole stream, then `apart`
// as a chunk of its own.
Split split_long(std::size_t count, const std::string& tail, std::size_t chunk, const std::string& apart = "")
{
    LineSplitter splitter;
    Split out;
    std::string piece;
    // Pieces are built from stream positions, so the whole stream never exists at once: positions
    // below count are 'x', later ones index into tail. For count 5, tail "\n" and chunk 4 the
    // pieces are "xxxx" then "x\n".
    for (std::size_t fed = 0, total = count + tail.size(); fed < total; fed += piece.size()) {
        piece.clear();
        for (std::size_t i = fed; i < std::min(total, fed + chunk); ++i)
            piece.push_back(i < count ? 'x' : tail[i - count]);
        splitter.append(piece);
        out.most_held = std::max(out.most_held, splitter.pending_bytes());
        while (auto line = splitter.next_line())
            out.lines.push_back(std::move(*line));
    }
    splitter.append(apart);
    while (auto line = splitter.next_line())
        out.lines.push_back(std::move(*line));
    if (auto last = splitter.finish())
        out.lines.push_back(std::move(*last));
    return out;
}

}

TEST(LineSplitter, CutsALineLongerThanTheCapAndGoesOnAfterItsEnd)
{
    constexpr std::size_t cap = MAX_LINE_BYTES;
    constexpr std::size_t read_chunk = 64 * 1024;
    const std::string state = "Bravik::x::LoggedIn\n";
    struct Case {
        const char* name;
        std::size_t xs;
        std::string ending; // after the "x" bytes; empty: the stream ends there
        std::size_t chunk;
        bool cut;
        bool next_apart = false;
    };
    // A line's size includes its terminator: cap - 1 bytes 'x' plus "\n" is exactly cap and is
    // kept, while cap bytes plus "\n" is cap + 1 and is cut. At the end of the stream there is no
    // terminator, so cap bytes of 'x' still fit.
    const Case cases[] = {
        { "cap - 1 bytes with its line feed", cap - 2, "\n", read_chunk, false },
        { "cap bytes with its line feed", cap - 1, "\n", read_chunk, false },
        { "cap + 1 bytes with its line feed", cap, "\n", read_chunk, true },
        // Read apart from the next line: a line feed among the same bytes would end the line instead.
        { "cap + 1 bytes ending in a carriage return", cap, "\r", read_chunk, true, true },
        { "cap + 1 bytes in one chunk", cap, "\n", cap + 1024, true },
        { "a carriage return before the line feed is part of the dropped rest", cap + 5, "ab\rcd\n", read_chunk, true },
        { "100 MB with its line feed", 100u << 20, "\n", read_chunk, true },
        { "cap bytes at the end of the stream", cap, "", read_chunk, false },
        { "cap + 1 bytes at the end of the stream", cap + 1, "", read_chunk, true },
        { "100 MB at the end of the stream", 100u << 20, "", read_chunk, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without next_apart, the state line follows the ending in the same fed bytes, so the
        // splitter must find the next line right after the dropped rest.
        bool ends = !c.ending.empty();
        auto split = c.next_apart ? split_long(c.xs, c.ending, c.chunk, state)
                                  : split_long(c.xs, ends ? c.ending + state : "", c.chunk);
        ASSERT_EQ(split.lines.size(), ends ? 2u : 1u);
        const auto& first = split.lines[0];
        EXPECT_EQ(first.cut, c.cut);
        if (c.cut) {
            EXPECT_EQ(first.bytes.size(), cap);
            EXPECT_EQ(first.bytes.find_first_not_of('x'), std::string::npos);
        } else {
            // A boolean check keeps a failure from printing two strings about the cap's length.
            EXPECT_TRUE(first.bytes == std::string(c.xs, 'x') + c.ending) << "the line differs";
        }
        if (ends) {
            EXPECT_EQ(split.lines[1].bytes, state);
            EXPECT_FALSE(split.lines[1].cut);
        }
        // The 100 MB cases (104,857,600 bytes) show that what is held stays within cap + chunk
        // however long the line grows.
        EXPECT_LE(split.most_held, cap + c.chunk);
    }
}
