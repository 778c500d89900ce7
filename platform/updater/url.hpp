// Absolute URLs as the updater reads them: libcurl's URL parser, which lowers the scheme and the host.
//
// Model: pure functions, safe on any thread.
#pragma once

#include <expected>
#include <string>

namespace platform::updater {

struct ParsedUrl {
    std::string text; // the normalised URL
    std::string scheme; // lower case
};

// Parses `text` as an absolute URL (no base). The error is the parser's own text.
[[nodiscard]] std::expected<ParsedUrl, std::string> parse_url(const std::string& text);

}
