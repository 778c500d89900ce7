/*
 * Checks the semantic-version parser, formatter and comparator. A full version is split into three
 * numeric core fields plus dot-separated pre-release and build identifiers, and formatting gives
 * back the same text. Malformed strings must be refused with an error that quotes the input. Build
 * metadata may keep leading zeros. Every pair taken from an ascending list must compare the way
 * their indices do, and build metadata plays no part in the order.
 */
#include "platform/semver/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::semver;

TEST(SemanticVersion, ParsesEveryPart)
{
    auto version = parse_semantic_version("3.11.22005-rc.1+build.7");
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->major, 3u);
    EXPECT_EQ(version->minor, 11u);
    EXPECT_EQ(version->patch, 22005u);
    EXPECT_EQ(version->pre_release, (std::vector<std::string> { "rc", "1" }));
    EXPECT_EQ(version->build, (std::vector<std::string> { "build", "7" }));
    EXPECT_EQ(format_semantic_version(*version), "3.11.22005-rc.1+build.7");
}

TEST(SemanticVersion, RefusesMalformedText)
{
    for (const char* text :
        { "", "3", "3.11", "3.11.2.1", "v3.11.2", " 3.11.2", "3.11.2 ", "03.1.1", "1.02.1", "1.1.02", "1.1.1-",
            "1.1.1-rc..1", "1.1.1-01", "1.1.1+", "1.1.1-r_c", "a.b.c", "1.1.-1", "18446744073709551616.0.0" }) {
        auto version = parse_semantic_version(text);
        EXPECT_FALSE(version) << '"' << text << "\" parsed";
        if (!version) {
            // The error must quote the rejected text so a caller can tell which input failed.
            EXPECT_NE(version.error().find(text), std::string::npos) << version.error();
        }
    }
}

TEST(SemanticVersion, BuildMetadataMayHaveLeadingZeros)
{
    EXPECT_TRUE(parse_semantic_version("1.0.0+001"));
    EXPECT_TRUE(parse_semantic_version("18446744073709551615.0.0"));
}

TEST(SemanticVersion, OrdersByPrecedence)
{
    // Strictly increasing, the chain from semver.org plus numeric fields that compare as numbers, not text.
    const std::vector<std::string> ascending = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
        "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.9", "1.0.10", "1.9.0", "1.10.0", "2.0.0",
        "3.11.22005", "3.11.22006", "10.0.0" };
    for (std::size_t i = 0; i < ascending.size(); ++i)
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            auto a = parse_semantic_version(ascending[i]);
            auto b = parse_semantic_version(ascending[j]);
            ASSERT_TRUE(a && b);
            // i <=> j yields a std::strong_ordering, so each pair, including a version with
            // itself, must order as its indices do. For example, "1.0.9" at index 8 must be less
            // than "1.0.10" at index 9, which a text comparison would reverse.
            EXPECT_EQ(compare_semantic_versions(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
}

TEST(SemanticVersion, IgnoresBuildMetadataForPrecedence)
{
    auto a = parse_semantic_version("1.2.3+a");
    auto b = parse_semantic_version("1.2.3+b.5");
    ASSERT_TRUE(a && b);
    // Differing build metadata, here "+a" against "+b.5", still gives equal precedence.
    EXPECT_EQ(compare_semantic_versions(*a, *b), std::strong_ordering::equal);
}
