// Model: each test builds its own small table from strings compressed here with the real encoder.
#include "platform/assets/brotli_decode.hpp"
#include "platform/assets/serve.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using platform::assets::AssetResponse;
using platform::assets::EmbeddedAsset;
using platform::assets::EmbeddedAssetTable;
using platform::assets::serve_embedded_asset;

// Compresses text with the library's one-shot encoder at default quality and a 2^22-byte window. A
// failed compression is recorded as a test failure, but the buffer is still returned, trimmed to
// whatever size the encoder reported, so the test keeps running.
std::vector<std::uint8_t> compress(std::string_view text)
{
    // The buffer starts at the encoder's worst-case bound plus slack. size is in and out: the
    // capacity on the call and the bytes written afterwards, which is why resize follows.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    const bool ok = BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    EXPECT_TRUE(ok);
    out.resize(size);
    return out;
}

// Copies the body bytes into a string so expectations can compare them with text, including
// embedded NULs.
std::string text_of(const AssetResponse& response)
{
    return { response.body.begin(), response.body.end() };
}

// Owns the keys and streams that the table borrows.
class Fixture {
public:
    // add compresses the content first. add_raw stores the bytes exactly as given, so a test can
    // plant a stream that does not decode.
    void add(std::string key, std::string_view content) { add_raw(std::move(key), compress(content)); }
    void add_raw(std::string key, std::vector<std::uint8_t> data)
    {
        m_keys.push_back(std::move(key));
        m_data.push_back(std::move(data));
    }
    // Each entry pairs key i with stream i and points into storage the fixture owns, so the
    // fixture must outlive any table it returns. Every call clears and rebuilds m_entries from the
    // two deques.
    EmbeddedAssetTable table()
    {
        m_entries.clear();
        for (std::size_t i = 0; i < m_keys.size(); ++i)
            m_entries.push_back({ m_keys[i], m_data[i].data(), m_data[i].size() });
        return EmbeddedAssetTable(m_entries);
    }

private:
    // Deques keep existing elements at fixed addresses when more are pushed at the back, so keys
    // and buffers added earlier stay where the entries point.
    std::deque<std::string> m_keys;
    std::deque<std::vector<std::uint8_t>> m_data;
    std::vector<EmbeddedAsset> m_entries;
};

// The entry page. Several tests compare served bodies with it byte for byte.
const std::string ENTRY = "<!doctype html>\n<html lang=\"en\"><head><title>Bravik Print Helper</title></head></html>";
// The length 8 is given explicitly because the literal holds NUL bytes, which would otherwise end
// the string early.
const std::string TTF_BYTES = std::string("\x00\x01\x00\x00\x00\x0c\x00\x80", 8) + "glyf";
// An SVG font that opens with a comment: content sniffing would call it HTML.
const std::string SVG_FONT = "<!-- made by the icon build -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// One entry for each kind of request the first test checks. "/assets/broken.js" is stored without
// compressing, so it does not decode as a Brotli stream.
Fixture full_site()
{
    Fixture site;
    site.add("/index.html", ENTRY);
    site.add("/assets/index-C1_F5dIa.css", "body{margin:0}");
    site.add("/assets/index-r_LvqIsx.js", "import{a as b}from\"./invoke-7Wg5rF4R.js\";b();");
    site.add("/fonts/ocrb/OCRB Regular.ttf", TTF_BYTES);
    site.add("/fonts/bravik-web-icons/zevivizavovoru.svg", SVG_FONT);
    site.add("/fonts/bravik-web-icons/zevivizavovoru.woff", "wOFF\x00\x01\x00\x00rest");
    site.add("/about.html", "<html><body>about</body></html>");
    site.add("/guide/index.html", "<html><body>guide</body></html>");
    site.add("/data/animation.json", "{\"w\":1366}");
    site.add("/notes/\xEF\xBF\xBD.txt", "replacement key");
    site.add("/assets/script.mjs", "export {}");
    site.add("/licence", "Plain words");
    site.add_raw("/assets/broken.js", { 0x1b, 0xff, 0x00, 0x42, 0x13, 0x37 });
    return site;
}

// A request path, the key of the entry expected to answer it, and the expected Content-Type.
struct ServeCase {
    std::string path;
    std::string key;
    std::string content_type;
};

// Every case answers 200, including fallbacks. An empty path, "/", and unknown paths are answered
// by index.html. Percent escapes are decoded before lookup, so "%20" matches the key with a space.
// Extensionless paths reach "about.html" or "guide/index.html". The SVG font shows the extension
// outranks sniffing, and ".mjs" is typed as JavaScript.
TEST(ServeEmbeddedAsset, AnswersEachRequestFromTheRightEntryWithTheRightType)
{
    Fixture site = full_site();
    const EmbeddedAssetTable table = site.table();
    const std::vector<ServeCase> cases = {
        { "", "/index.html", "text/html" },
        { "/", "/index.html", "text/html" },
        { "/index.html", "/index.html", "text/html" },
        { "/update", "/index.html", "text/html" },
        { "/update/", "/index.html", "text/html" },
        { "/development-menu", "/index.html", "text/html" },
        { "/fonts/ocrb/OCRB%20Regular.ttf", "/fonts/ocrb/OCRB Regular.ttf", "application/font-sfnt" },
        { "/assets/index-C1_F5dIa.css", "/assets/index-C1_F5dIa.css", "text/css" },
        { "/assets/index-r_LvqIsx.js", "/assets/index-r_LvqIsx.js", "text/javascript" },
        { "/assets/script.mjs", "/assets/script.mjs", "text/javascript" },
        { "/fonts/bravik-web-icons/zevivizavovoru.svg", "/fonts/bravik-web-icons/zevivizavovoru.svg", "image/svg+xml" },
        { "/fonts/bravik-web-icons/zevivizavovoru.woff", "/fonts/bravik-web-icons/zevivizavovoru.woff",
            "application/font-woff" },
        { "/data/animation.json", "/data/animation.json", "application/json" },
        { "/assets/missing.js", "/index.html", "text/html" },
        { "/Index.html", "/index.html", "text/html" },
        { "//index.html", "/index.html", "text/html" },
        { "/about", "/about.html", "text/html" },
        { "/guide", "/guide/index.html", "text/html" },
        { "/guide/", "/guide/index.html", "text/html" },
        // A malformed escape decodes to U+FFFD, which is part of the key.
        { "/notes/%FF.txt", "/notes/\xEF\xBF\xBD.txt", "text/plain" },
        // Neither the bytes nor a known extension say anything: HTML is the default.
        { "/licence", "/licence", "text/html" },
        // A stream that does not decode counts as absent.
        { "/assets/broken.js", "/index.html", "text/html" },
    };
    for (const ServeCase& c : cases) {
        // All cases share one test, so each failure is tagged with its path.
        SCOPED_TRACE("path \"" + c.path + "\"");
        const AssetResponse response = serve_embedded_asset(table, c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.key, c.key);
        EXPECT_EQ(response.content_type, c.content_type);
    }
}

// Bodies are the decompressed bytes, not the stored stream. This includes the binary font reached
// through the escaped path.
TEST(ServeEmbeddedAsset, AnswersTheDecodedBytes)
{
    Fixture site = full_site();
    const EmbeddedAssetTable table = site.table();
    EXPECT_EQ(text_of(serve_embedded_asset(table, "/")), ENTRY);
    EXPECT_EQ(text_of(serve_embedded_asset(table, "/fonts/ocrb/OCRB%20Regular.ttf")), TTF_BYTES);
    EXPECT_EQ(text_of(serve_embedded_asset(table, "/fonts/bravik-web-icons/zevivizavovoru.svg")), SVG_FONT);
}

// HTML is passed on as UTF-8 text. The valid two-byte sequence survives, while the lone invalid
// byte becomes the replacement character.
TEST(ServeEmbeddedAsset, PassesHtmlAsTextWithMalformedBytesReplaced)
{
    Fixture site;
    site.add("/index.html", "<!DOCTYPE html><p>caf\xC3\xA9 \xFF end</p>");
    const EmbeddedAssetTable table = site.table();
    EXPECT_EQ(text_of(serve_embedded_asset(table, "/")), "<!DOCTYPE html><p>caf\xC3\xA9 \xEF\xBF\xBD end</p>");
}

// Unlike HTML, other bodies keep invalid bytes and NULs unchanged. The length 7 is spelled out so
// the NUL stays in both strings.
TEST(ServeEmbeddedAsset, LeavesOtherFilesByteForByte)
{
    Fixture site;
    site.add("/index.html", ENTRY);
    site.add("/blob.bin", std::string_view("\xFF\xFE\x00 raw", 7));
    const EmbeddedAssetTable table = site.table();
    EXPECT_EQ(text_of(serve_embedded_asset(table, "/blob.bin")), std::string("\xFF\xFE\x00 raw", 7));
}

// Without index.html there is nothing to fall back to. A miss then becomes a 500 with plain text
// and an empty key. The text names the path without its slashes ("/update/" gives "update", ""
// gives "index.html"). An asset that exists is still served with 200.
TEST(ServeEmbeddedAsset, Answers500WhenTheEntryPageIsMissing)
{
    Fixture site;
    site.add("/assets/app.js", "x");
    const EmbeddedAssetTable table = site.table();

    const AssetResponse missing = serve_embedded_asset(table, "/update/");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.content_type, "text/plain");
    EXPECT_EQ(text_of(missing), "asset not found: update");
    EXPECT_TRUE(missing.key.empty());

    EXPECT_EQ(text_of(serve_embedded_asset(table, "")), "asset not found: index.html");
    EXPECT_EQ(serve_embedded_asset(table, "/assets/app.js").status, 200);
}

// Halving the compressed entry page leaves a truncated stream. An entry page that fails to decode
// is treated like a missing one and gets the same 500 text.
TEST(ServeEmbeddedAsset, Answers500WhenTheEntryPageDoesNotDecode)
{
    Fixture site;
    std::vector<std::uint8_t> truncated = compress(ENTRY);
    truncated.resize(truncated.size() / 2);
    site.add_raw("/index.html", truncated);
    const EmbeddedAssetTable table = site.table();
    const AssetResponse response = serve_embedded_asset(table, "/");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(text_of(response), "asset not found: index.html");
}

// A default-constructed table has no entries, so even "/" finds no entry page.
TEST(ServeEmbeddedAsset, EmptyTableAnswers500)
{
    const EmbeddedAssetTable table;
    EXPECT_EQ(serve_embedded_asset(table, "/").status, 500);
}

// Only exactly one complete stream decodes. One extra zero byte, one byte cut off, or empty input
// each give nullopt.
TEST(DecodeBrotli, RejectsTrailingBytesAndTruncation)
{
    std::vector<std::uint8_t> stream = compress("hello hello hello");
    ASSERT_TRUE(platform::assets::decode_brotli(stream).has_value());

    std::vector<std::uint8_t> trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(platform::assets::decode_brotli(trailing).has_value());

    std::vector<std::uint8_t> cut(stream.begin(), stream.end() - 1);
    EXPECT_FALSE(platform::assets::decode_brotli(cut).has_value());
    EXPECT_FALSE(platform::assets::decode_brotli({}).has_value());
}

// The input is 3,000,000 bytes, mostly 'a', with one of 13 letters from 'b' to 'n' every 997
// bytes. It compresses to under 60,000 bytes, so the decoder must grow its output far past any
// buffer sized from the input.
TEST(DecodeBrotli, GrowsFarBeyondTheCompressedSize)
{
    std::string big(3'000'000, 'a');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('b' + i % 13);
    const std::vector<std::uint8_t> stream = compress(big);
    // This guards the premise. If compression were weaker, the decode below would not exercise
    // large growth.
    ASSERT_LT(stream.size(), big.size() / 50);
    const auto decoded = platform::assets::decode_brotli(stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), big.begin(), big.end()));
}

// An empty result means no type was recognised from the leading bytes. Leading whitespace is
// skipped and tag case is ignored. The tag name must be followed by a space or '>', so
// "<bodyguard>" and the unterminated "<html" get nothing.
TEST(SniffContentType, RecognisesFontsImagesAndHtml)
{
    using platform::assets::sniff_content_type;
    auto sniff = [](std::string_view s) {
        return std::string(sniff_content_type({ reinterpret_cast<const std::uint8_t*>(s.data()), s.size() }));
    };
    EXPECT_EQ(sniff(std::string_view("OTTO\x00\x0b", 6)), "application/font-sfnt");
    EXPECT_EQ(sniff("wOF2...."), "font/woff2");
    // A 40-byte buffer where only offsets 34 and 35 are set and the rest stays zero.
    std::string eot(40, '\0');
    eot[34] = 'L';
    eot[35] = 'P';
    EXPECT_EQ(sniff(eot), "application/vnd.ms-fontobject");
    EXPECT_EQ(sniff("\x89PNG\r\n\x1a\n...."), "image/png");
    EXPECT_EQ(sniff("  \n<HTML>"), "text/html");
    EXPECT_EQ(sniff("<body class=x>"), "text/html");
    EXPECT_EQ(sniff("<bodyguard>"), "");
    EXPECT_EQ(sniff("<html"), "");
    EXPECT_EQ(sniff("body { color: red }"), "");
}

} // namespace
