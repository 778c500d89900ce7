// Size numbers read from PPD text, and papers measured with them; no scheduler.
#include "platform/printcore/cups/cups_media.hpp"
#include "platform/printcore/cups/ppd_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace platform::printcore;
using namespace platform::printcore::cups;

namespace {

// Fixture directory, taken from the BPH_PRINT_FIXTURES macro; file names are appended to it after
// a slash.
const std::string kFixtures = BPH_PRINT_FIXTURES;

// Parses the whole text into a table, then looks up one size. Gives nullopt when the name has no
// entry, or when its entry has no PaperDimension, as for a size that has only an ImageableArea
// line.
std::optional<std::array<double, 2>> dimension_of(std::string_view text, std::string_view size)
{
    const PpdSizeTable table = PpdSizeTable::read(text);
    const PpdSizeNumbers* numbers = table.find(size);
    return numbers ? numbers->dimension : std::nullopt;
}

std::string fixture_text(const char* name)
{
    // Binary mode keeps CR bytes, so the string can be compared byte for byte with what
    // read_ppd_text returns. A file that fails to open yields an empty string.
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}

// Accepted: tabs, spaces inside the quotes, CRLF endings, exponent notation and anything after the
// closing quote. A later valid line for the same name replaces an earlier one, and a later bad
// line leaves the earlier value. Refused: a count other than two, NaN, overflow to infinity,
// units, a leading plus, an unclosed or line-broken value, no quotes, no colon, another keyword, a
// comment line, a leading space and another name.
TEST(PpdText, ReadsPaperDimensionLines)
{
    using Dimension = std::optional<std::array<double, 2>>;
    struct Case {
        const char* text;
        Dimension expected;
    };
    const Dimension postcard = std::array { 295.68, 433.92 };
    const Case cases[] = {
        { "*PaperDimension Postcard/Postcard: \"295.68 433.92\"", postcard },
        { "*PaperDimension\tPostcard:\t\"  295.68\t433.92 \"\r\n", postcard },
        { "*PaperDimension Postcard/Postcard: \"2.9568e2 433.92\" junk after the value", postcard },
        { "*PaperDimension Postcard: \"1 2\"\n*PaperDimension Postcard: \"295.68 433.92\"", postcard },
        { "*PaperDimension Postcard: \"295.68 433.92\"\n*PaperDimension Postcard: \"295.68\"", postcard },
        { "*PaperDimension Postcard: \"295.68\"", std::nullopt },
        { "*PaperDimension Postcard: \"295.68 433.92 1\"", std::nullopt },
        { "*PaperDimension Postcard: \"295.68 nan\"", std::nullopt },
        { "*PaperDimension Postcard: \"295.68 1e999\"", std::nullopt },
        { "*PaperDimension Postcard: \"295.68pt 433.92\"", std::nullopt },
        { "*PaperDimension Postcard: \"+295.68 433.92\"", std::nullopt },
        { "*PaperDimension Postcard: \"295.68 433.92", std::nullopt },
        { "*PaperDimension Postcard: \"295.68\n433.92\"", std::nullopt },
        { "*PaperDimension Postcard: 295.68 433.92", std::nullopt },
        { "*PaperDimension Postcard \"295.68 433.92\"", std::nullopt },
        // The first colon ends the translation, as libcups reads it.
        { "*PaperDimension Postcard/A: B: \"295.68 433.92\"", std::nullopt },
        { "*PaperDimensions Postcard: \"295.68 433.92\"", std::nullopt },
        { "*%PaperDimension Postcard: \"295.68 433.92\"", std::nullopt },
        { " *PaperDimension Postcard: \"295.68 433.92\"", std::nullopt },
        { "*PaperDimension Other: \"295.68 433.92\"", std::nullopt },
    };
    // Streams the text so that a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(dimension_of(c.text, "Postcard"), c.expected) << c.text;
}

TEST(PpdText, MatchesSizeNamesAsLibcupsDoes)
{
    // Lookup ignores case: POSTCARD in the text is found as Postcard.
    EXPECT_EQ(dimension_of("*PaperDimension POSTCARD: \"1 2\"", "Postcard"), (std::array { 1.0, 2.0 }));
    // libcups keeps 40 bytes of a name.
    const std::string long_name(50, 'n');
    EXPECT_EQ(
        dimension_of("*PaperDimension " + long_name + ": \"1 2\"", long_name.substr(0, 40)), (std::array { 1.0, 2.0 }));
    // A line far longer than any PPD line is not read.
    EXPECT_EQ(
        dimension_of("*PaperDimension Postcard/" + std::string(5000, 't') + ": \"1 2\"", "Postcard"), std::nullopt);
}

// Four numbers give the lower-left and then the upper-right corner in points. A line with only
// three numbers makes no entry at all, so Short is absent, while Postcard has an area and no
// dimension.
TEST(PpdText, ReadsImageableAreaLines)
{
    const PpdSizeTable table = PpdSizeTable::read("*ImageableArea Postcard/Postcard: \"8.64 8.64 287.04 425.28\"\n"
                                                  "*ImageableArea Short: \"1 2 3\"");
    ASSERT_TRUE(table.find("Postcard"));
    EXPECT_EQ(table.find("Postcard")->imageable_area, (std::array { 8.64, 8.64, 287.04, 425.28 }));
    EXPECT_EQ(table.find("Postcard")->dimension, std::nullopt);
    EXPECT_EQ(table.find("Short"), nullptr);
}

// The fixture is written out again as a compressed file, and both files are read through cupsFile
// handles with a byte limit.
TEST(PpdText, ReadsCompressedAndPlainFilesAlikeWithinTheLimit)
{
    const std::string plain = fixture_text("photo.ppd");
    ASSERT_FALSE(plain.empty());
    const std::filesystem::path gz = std::filesystem::path(::testing::TempDir()) / "photo.ppd.gz";
    {
        CupsFilePtr out(cupsFileOpen(gz.c_str(), "w9"));
        ASSERT_TRUE(out);
        ASSERT_EQ(cupsFileWrite(out.get(), plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    }
    for (const std::string& path : { kFixtures + "/photo.ppd", gz.string() }) {
        CupsFilePtr file(cupsFileOpen(path.c_str(), "r"));
        ASSERT_TRUE(file) << path;
        EXPECT_EQ(read_ppd_text(*file, plain.size()), plain) << path;
        // One byte under the text's length gives nullopt rather than a cut text, so a limit equal
        // to the length is the smallest that passes.
        EXPECT_EQ(read_ppd_text(*file, plain.size() - 1), std::nullopt) << path;
        // Rewound: libcups still reads the whole PPD after the text was read.
        PpdPtr ppd(ppdOpen2(file.get()));
        ASSERT_TRUE(ppd) << path;
        EXPECT_EQ(ppd->num_sizes, 10) << path;
    }
    std::filesystem::remove(gz);
}

// papers_from_ppd takes libcups' sizes and, when given the table, uses the text's doubles where
// they agree with libcups' floats. Paper 7 of the fixture is Postcard.
TEST(PpdText, PapersTakeTheTextsNumbersWhereLibcupsReadTheSame)
{
    const std::string text = fixture_text("photo.ppd");
    PpdPtr ppd(ppdOpenFile((kFixtures + "/photo.ppd").c_str()));
    ASSERT_TRUE(ppd);
    const auto exact = papers_from_ppd(*ppd, "Photo", PpdSizeTable::read(text));
    ASSERT_EQ(exact.size(), 10u);
    const Paper& postcard = *exact[7];
    ASSERT_EQ(postcard.ppd_name, "Postcard");
    EXPECT_EQ(postcard.width, 295.68);
    EXPECT_EQ(postcard.height, 433.92);
    EXPECT_EQ(postcard.margins.left, 8.64);
    EXPECT_EQ(postcard.margins.bottom, 8.64);
    // Differences of the text's numbers: far nearer than the single-precision 8.64 (3.4e-7 off).
    EXPECT_NEAR(postcard.margins.right, 8.64, 1e-12);
    EXPECT_NEAR(postcard.margins.top, 8.64, 1e-12);

    // Without the text, or with text whose numbers libcups did not read, libcups' floats stay.
    const auto fallback = papers_from_ppd(*ppd, "Photo");
    EXPECT_EQ(fallback[7]->width, double(295.68f));
    EXPECT_EQ(fallback[7]->margins.left, double(8.64f));
    // Each line has one number that libcups read differently (295.7 and 425.3), and width, height
    // and left margin all keep the floats.
    const auto other = papers_from_ppd(*ppd, "Photo",
        PpdSizeTable::read("*PaperDimension Postcard: \"295.7 433.92\"\n"
                           "*ImageableArea Postcard: \"8.64 8.64 287.04 425.3\""));
    EXPECT_EQ(other[7]->width, double(295.68f));
    EXPECT_EQ(other[7]->height, double(433.92f));
    EXPECT_EQ(other[7]->margins.left, double(8.64f));
    // The IDs are the rule's, whatever the source of the numbers.
    EXPECT_EQ(exact[7]->id, "custom_postcard_104.31x153.08mm");
    // Two fixture sizes share a keyword part and a size, so the second one gets the counter.
    EXPECT_EQ(exact[8]->id, "custom_photo-69x95mm_69x95mm");
    EXPECT_EQ(exact[9]->id, "custom_photo-69x95mm-2_69x95mm");
}
