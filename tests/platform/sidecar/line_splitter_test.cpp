#include "platform/sidecar/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::sidecar::LineSplitter;

namespace {

// Feeds the chunks one at a time, taking every complete line after each, then the last line at the end.
std::vector<std::string> split(const std::vector<std::string>& chunks)
{
    LineSplitter splitter;
    std::vector<std::string> lines;
    for (const auto& chunk : chunks) {
        splitter.append(chunk);
        while (auto line = splitter.next_line())
            lines.push_back(*line);
    }
    if (auto last = splitter.finish())
        lines.push_back(*last);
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
    const Case cases[] = {
        { "nothing", { "" }, { } },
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
    std::vector<std::string> chunks(2000, std::string(512, 'x'));
    chunks.push_back("\nnext");
    auto lines = split(chunks);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 2000u * 512 + 1);
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[1], "next");
}
