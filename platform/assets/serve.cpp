// Model: see serve.hpp. No state, no I/O.
#include "platform/assets/serve.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace platform::assets {

namespace {

constexpr std::string_view ENTRY_KEY = "/index.html";

// The value 0–15 of one hex digit in either case, or -1 for any other character.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex: "a%2Fb" becomes "a/b", while "%zz" and a trailing
        // "%4" are copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Only the text after the last dot anywhere in the path counts. A path without a dot, or with an
// extension not listed, is treated as HTML, so "/v1.2/app" gives "text/html".
std::string_view type_from_extension(std::string_view path)
{
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos)
        return "text/html";
    const std::string_view extension = path.substr(dot + 1);
    if (extension == "css")
        return "text/css";
    if (extension == "js" || extension == "mjs")
        return "text/javascript";
    if (extension == "json")
        return "application/json";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "txt")
        return "text/plain";
    return "text/html";
}

// False when the bytes are too short to hold the whole signature at `offset`.
bool starts_with(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic)
{
    if (bytes.size() < offset + magic.size())
        return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
        [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

// The HTML signatures of the WHATWG sniffing rules: after leading whitespace, one of these (ASCII case-insensitive)
// followed by a blank or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes)
{
    static constexpr std::array<std::string_view, 17> tags = {
        "<!doctype html",
        "<html",
        "<head",
        "<script",
        "<iframe",
        "<h1",
        "<div",
        "<font",
        "<table",
        "<a",
        "<style",
        "<title",
        "<b",
        "<body",
        "<br",
        "<p",
        "<!--",
    };
    std::size_t start = 0;
    while (start < bytes.size()
        && (bytes[start] == 0x09 || bytes[start] == 0x0A || bytes[start] == 0x0C || bytes[start] == 0x0D
            || bytes[start] == 0x20))
        ++start;
    for (const std::string_view tag : tags) {
        // One byte past the tag must exist for the terminator check, so a body that ends right
        // after "<html" does not match.
        if (bytes.size() < start + tag.size() + 1)
            continue;
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i) {
            std::uint8_t b = bytes[start + i];
            if (b >= 'A' && b <= 'Z')
                b = static_cast<std::uint8_t>(b - 'A' + 'a');
            same = b == static_cast<std::uint8_t>(tag[i]);
        }
        // Only a space (0x20) or ">" (0x3E) ends a match here, so "<br>" matches "<br" and "<bx"
        // matches nothing.
        const std::uint8_t next = bytes[start + tag.size()];
        if (same && (next == 0x20 || next == 0x3E))
            return true;
    }
    return false;
}

} // namespace

// Binary signatures are checked first, in a fixed order, and the HTML check comes last. An empty
// view means no match and leaves the choice to the caller.
std::string_view sniff_content_type(std::span<const std::uint8_t> bytes)
{
    using namespace std::string_view_literals;
    if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with(bytes, 0, "\xFF\xD8\xFF"sv))
        return "image/jpeg";
    if (starts_with(bytes, 0, "GIF87a"sv) || starts_with(bytes, 0, "GIF89a"sv))
        return "image/gif";
    if (starts_with(bytes, 0, "RIFF"sv) && starts_with(bytes, 8, "WEBP"sv))
        return "image/webp";
    if (starts_with(bytes, 0, "\x00\x00\x01\x00"sv))
        return "image/x-icon";
    if (starts_with(bytes, 0, "\x00\x01\x00\x00\x00"sv) || starts_with(bytes, 0, "OTTO"sv))
        return "application/font-sfnt";
    if (starts_with(bytes, 0, "wOFF"sv))
        return "application/font-woff";
    if (starts_with(bytes, 0, "wOF2"sv))
        return "font/woff2";
    // Embedded OpenType keeps its magic number "LP" at offset 34.
    if (bytes.size() > 36 && starts_with(bytes, 34, "LP"sv))
        return "application/vnd.ms-fontobject";
    if (starts_with(bytes, 0,
            "\x00"
            "asm"sv))
        return "application/wasm";
    if (looks_like_html(bytes))
        return "text/html";
    return {};
}

AssetResponse serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view path)
{
    // A trailing slash is dropped, so "/about/" is looked up as "/about".
    if (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // Percent escapes are decoded before the UTF-8 repair, so escaped bytes are checked too.
    std::string decoded = platform::text::decode_utf8_lossy(percent_decode(path));
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);
    const std::string key = decoded.starts_with('/') ? decoded : "/" + decoded;

    // Tried in this order; for "/about" that is "/about", "/about.html", "/about/index.html" and
    // finally "/index.html". The last fallback means an unknown route gets the entry page.
    const std::array<std::string, 4> candidates = { key, key + ".html", key + "/index.html", std::string(ENTRY_KEY) };
    for (const std::string& candidate : candidates) {
        std::optional<std::vector<std::uint8_t>> bytes = table.get(candidate);
        if (!bytes)
            continue;

        AssetResponse response;
        response.status = 200;
        response.key = candidate;
        // HTML bodies go through the lossy UTF-8 decoder, so invalid byte sequences never reach
        // the page unchanged; other bodies are returned as decoded.
        if (candidate.ends_with(".html")) {
            const std::string text
                = platform::text::decode_utf8_lossy({ reinterpret_cast<const char*>(bytes->data()), bytes->size() });
            response.body.assign(text.begin(), text.end());
        } else {
            response.body = std::move(*bytes);
        }
        // The extension comes from what was asked for, not from the entry that answered: a route gets the entry
        // page's sniffed type.
        std::string_view type;
        // SVG is never sniffed; one that opens with "<!-- " would otherwise match the HTML
        // signature.
        if (!decoded.ends_with(".svg"))
            type = sniff_content_type(response.body);
        // Falls back to the extension of the requested path, so "/about" served from the entry
        // page gets the HTML type.
        if (type.empty())
            type = type_from_extension(decoded);
        response.content_type = type;
        return response;
    }

    // Reached only when none of the four candidates, the entry page included, exists and decodes.
    AssetResponse missing;
    missing.status = 500;
    missing.content_type = "text/plain";
    const std::string text = "asset not found: " + decoded;
    missing.body.assign(text.begin(), text.end());
    return missing;
}

} // namespace platform::assets
