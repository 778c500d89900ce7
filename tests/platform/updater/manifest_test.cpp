/*
 * Tests parse_release_manifest, which reads a JSON release manifest and picks out the entry for
 * one platform key. A full manifest must fill every field: the version both as text and as parsed
 * semantic parts, and only the requested platform's url and signature, with unknown fields and
 * other platforms ignored. Notes and date may be null or absent and then read as empty strings,
 * and a manifest without the requested platform parses with no entry. Each malformed input must
 * fail with InvalidManifest and a details text holding a phrase that names the fault.
 */
#include "platform/updater/manifest.hpp"

#include <gtest/gtest.h>

using namespace platform::updater;

// Includes an unknown "future_field" and a second platform to show that both are ignored rather
// than refused.
TEST(ReleaseManifest, ReadsEveryField)
{
    auto manifest = parse_release_manifest(R"({
        "version": "3.12.0",
        "notes": "Faster start",
        "pub_date": "2024-05-01T12:00:00.25+02:00",
        "platforms": {
            "linux-x86_64": {"url": "https://example.test/a.tar.gz", "signature": "sig"},
            "darwin-x86_64": {"url": "https://example.test/b.tar.gz", "signature": "other"}
        },
        "future_field": 1
    })",
        "linux-x86_64");
    ASSERT_TRUE(manifest) << updater_error_text(manifest.error());
    EXPECT_EQ(manifest->version_text, "3.12.0");
    // The version is parsed as well as kept as text; "3.12.0" gives minor 12.
    EXPECT_EQ(manifest->version.minor, 12u);
    EXPECT_EQ(manifest->notes, "Faster start");
    // The date is kept as written, with its fractional seconds and offset, rather than normalised.
    EXPECT_EQ(manifest->pub_date, "2024-05-01T12:00:00.25+02:00");
    ASSERT_TRUE(manifest->platform_entry);
    EXPECT_EQ(manifest->platform_entry->url, "https://example.test/a.tar.gz");
    EXPECT_EQ(manifest->platform_entry->signature, "sig");
}

TEST(ReleaseManifest, NotesAndDateMayBeLeftOut)
{
    // A null notes value counts as absent, and an empty platforms object is not an error: it only
    // leaves platform_entry empty.
    auto manifest = parse_release_manifest(R"({"version": "1.0.0", "notes": null, "platforms": {}})", "linux-x86_64");
    ASSERT_TRUE(manifest) << updater_error_text(manifest.error());
    EXPECT_EQ(manifest->notes, "");
    EXPECT_EQ(manifest->pub_date, "");
    EXPECT_FALSE(manifest->platform_entry);
}

TEST(ReleaseManifest, RefusesWhatItCannotRead)
{
    struct Case {
        const char* json;
        const char* expected;
    };
    // Each expected text only has to occur somewhere in the details, so the parser may add context
    // around it, such as the "platforms.<key>:" prefix for faults inside a platform entry.
    const Case cases[] = {
        { "", "not a JSON document" },
        { "{\"version\": \"1.0.0\",", "not a JSON document" },
        { "[1, 2]", "not a JSON object" },
        { R"({"platforms": {}})", "\"version\" is missing" },
        { R"({"version": 3, "platforms": {}})", "\"version\" is not a string" },
        { R"({"version": "3.1", "platforms": {}})", "invalid semantic version \"3.1\"" },
        { R"({"version": "1.0.0"})", "\"platforms\" is missing" },
        { R"({"version": "1.0.0", "platforms": []})", "\"platforms\" is not an object" },
        { R"({"version": "1.0.0", "notes": 5, "platforms": {}})", "\"notes\" is not a string" },
        { R"({"version": "1.0.0", "pub_date": "yesterday", "platforms": {}})", "not an RFC 3339 date-time" },
        { R"({"version": "1.0.0", "pub_date": "2024-05-01 12:00:00", "platforms": {}})", "not an RFC 3339 date-time" },
        { R"({"version": "1.0.0", "platforms": {"linux-x86_64": "https://x"}})",
            "platforms.linux-x86_64: not an object" },
        { R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
            "platforms.linux-x86_64: \"url\" is missing" },
        { R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x", "signature": 1}}})",
            "platforms.linux-x86_64: \"signature\" is not a string" },
    };
    for (const auto& c : cases) {
        auto manifest = parse_release_manifest(c.json, "linux-x86_64");
        ASSERT_FALSE(manifest) << c.json;
        EXPECT_EQ(manifest.error().kind, UpdaterErrorKind::InvalidManifest);
        // The input and the actual details are printed on failure so that a changed message is
        // easy to find.
        EXPECT_NE(manifest.error().details.find(c.expected), std::string::npos)
            << c.json << " -> " << manifest.error().details;
    }
}
