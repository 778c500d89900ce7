// Model: reads the table and icon that are linked into the application, as the shell will.
#include "platform/assets/embedded_assets.hpp"
#include "platform/assets/serve.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace platform::assets;

// Copies the body bytes into a string so the page can be searched for text.
std::string text_of(const AssetResponse& response)
{
    return { response.body.begin(), response.body.end() };
}

TEST(EmbeddedAssets, EveryEntryDecodesAndTheEntryPageAnswersEveryRoute)
{
    const EmbeddedAssetTable table = embedded_asset_table();
    // An empty table would make the loop below pass without checking anything.
    ASSERT_FALSE(table.entries().empty());
    for (const EmbeddedAsset& entry : table.entries()) {
        SCOPED_TRACE(std::string(entry.key));
        // Keys are absolute paths without a trailing slash. Each listed key must also be found by
        // get, so listing and lookup agree.
        EXPECT_TRUE(entry.key.starts_with('/'));
        EXPECT_FALSE(entry.key.ends_with('/'));
        EXPECT_TRUE(table.get(entry.key).has_value());
    }
    // Routes of the single-page interface: each one is answered with the entry page /index.html as
    // text/html and status 200.
    for (const char* route : { "/", "/update", "/development-menu", "/failed-auto-login" }) {
        SCOPED_TRACE(route);
        const AssetResponse response = serve_embedded_asset(table, route);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.key, "/index.html");
        EXPECT_EQ(response.content_type, "text/html");
        EXPECT_NE(text_of(response).find("<title>Bravik Print Helper</title>"), std::string::npos);
    }
}

#ifdef BPH_WITH_WEB_BUILD
TEST(EmbeddedAssets, TheBuiltInterfaceIsServedUnderTypesTheWebViewAccepts)
{
    const EmbeddedAssetTable table = embedded_asset_table();
    int scripts = 0;
    int style_sheets = 0;
    for (const EmbeddedAsset& entry : table.entries()) {
        const std::string key(entry.key);
        // Asked for its own key, an asset must come back under that same key rather than falling
        // back to the entry page.
        const AssetResponse response = serve_embedded_asset(table, key);
        SCOPED_TRACE(key);
        EXPECT_EQ(response.key, key);
        if (key.ends_with(".js")) {
            ++scripts;
            EXPECT_EQ(response.content_type, "text/javascript");
        } else if (key.ends_with(".css")) {
            ++style_sheets;
            EXPECT_EQ(response.content_type, "text/css");
        } else if (key.ends_with(".ttf") || key.ends_with(".otf")) {
            EXPECT_EQ(response.content_type, "application/font-sfnt");
        } else if (key.ends_with(".woff")) {
            EXPECT_EQ(response.content_type, "application/font-woff");
        } else if (key.ends_with(".svg")) {
            EXPECT_EQ(response.content_type, "image/svg+xml");
        }
    }
    // Each script has exactly one hash, so the two counts must match.
    EXPECT_GE(scripts, 5);
    EXPECT_EQ(style_sheets, 1);
    EXPECT_EQ(table.script_hashes().size(), static_cast<std::size_t>(scripts));
    for (const std::string_view hash : table.script_hashes()) {
        // 53 = 8 for "'sha256-" + 44 base64 characters of a 32-byte digest (ending in one '=' pad)
        // + 1 closing quote.
        EXPECT_EQ(hash.size(), 53u);
        EXPECT_TRUE(hash.starts_with("'sha256-"));
        EXPECT_TRUE(hash.ends_with("='"));
    }

    // The style sheet's font paths must name entries of the table.
    for (const char* font : { "/fonts/Lato/Lato-Regular.ttf", "/fonts/zona-pro/ZonaPro-Bold.otf",
             "/fonts/bravik-web-icons/zevivizavovoru.eot", "/fonts/bravik-web-icons/zevivizavovoru.woff",
             "/fonts/bravik-web-icons/zevivizavovoru.ttf", "/fonts/bravik-web-icons/zevivizavovoru.svg" })
        EXPECT_NE(table.find(font), nullptr) << font;
    // No branch of the loop covers .eot, so its type is checked here on its own.
    EXPECT_EQ(serve_embedded_asset(table, "/fonts/bravik-web-icons/zevivizavovoru.eot").content_type,
        "application/vnd.ms-fontobject");
}
#endif

TEST(EmbeddedAssets, DefaultWindowIconIsTheWarmMarkOnTransparency)
{
    const auto icon = default_window_icon_rgba();
    // 4096 bytes = 32 × 32 pixels × 4 bytes of RGBA.
    ASSERT_EQ(icon.size(), 4096u);
    // Row-major indexing: pixel (31,31) starts at (31*32+31)*4 = 4092, the last four bytes.
    auto pixel = [&](int x, int y) { return icon.subspan(static_cast<std::size_t>((y * 32 + x) * 4), 4); };
    // All four corners must have alpha 0.
    for (const auto& [x, y] : { std::pair { 0, 0 }, { 31, 0 }, { 0, 31 }, { 31, 31 } })
        EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;
    int opaque = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const auto p = pixel(x, y);
            // Only fully opaque pixels are checked for colour; pixels with partial alpha, such as
            // smoothed edges, are skipped.
            if (p[3] != 255)
                continue;
            ++opaque;
            // Yellow to orange: red strongest, blue weakest.
            EXPECT_GE(p[0], p[1]);
            EXPECT_GT(p[1], p[2]);
        }
    // More than 200 of the 1024 pixels must be opaque, so the mark is not nearly empty.
    EXPECT_GT(opaque, 200);
}

} // namespace
