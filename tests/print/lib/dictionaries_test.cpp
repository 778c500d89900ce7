// The print dictionaries over plain PrintCore objects and the fake print server.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/printcore/fake/fake_printcore.hpp"

#include <gtest/gtest.h>

using namespace VelmarMacCorePrintLib;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;

namespace {

// A missing key throws with the key's name so the test fails clearly; a value of the wrong type
// makes std::get throw bad_variant_access.
template<typename T>
const T& value(const PrintDictionary& dictionary, const std::string& key)
{
    const auto found = dictionary.find(key);
    if (found == dictionary.end())
        throw std::runtime_error("missing key " + key);
    return std::get<T>(found->second);
}

// Letter paper is 612 × 792 with margins {36, 18, 36, 18} and an optional printer id. It uses
// EXPECT because an ASSERT cannot be used in a function that returns a value.
pc::PMPageFormat letter_format(std::optional<std::string> printer)
{
    pc::PMPageFormat format;
    EXPECT_EQ(pc::PMCreatePageFormatWithPMPaper(
                  format, fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, printer, { 36, 18, 36, 18 })),
        pc::kPMNoError);
    return format;
}

}

TEST(PageFormatDictionary, PortraitAtFullScale)
{
    const PrintDictionary d = VelmarMacCorePrintApiHelper::pageFormatDictionary(letter_format("Office"));
    EXPECT_EQ(value<std::uint16_t>(d, "orientation"), 1);
    EXPECT_EQ(value<double>(d, "scale"), 100.0);
    EXPECT_EQ(value<std::string>(d, "printerID"), "Office");
    EXPECT_EQ(value<PMPaperInfo>(d, "pmPaper").paperName, "Letter");
    // With a printer the dictionary holds eight keys, the seven listed in the next test plus
    // printerID.
    EXPECT_EQ(d.size(), 8u);
}

TEST(PageFormatDictionary, WithoutPrinterHasSevenKeysAndNoPrinterID)
{
    const PrintDictionary d = VelmarMacCorePrintApiHelper::pageFormatDictionary(letter_format(std::nullopt));
    EXPECT_EQ(d.size(), 7u);
    EXPECT_FALSE(d.contains("printerID"));
    for (const char* key : { "pmPaper", "orientation", "scale", "pageRectAdjusted", "paperRectAdjusted",
             "pageRectUnadjusted", "paperRectUnadjusted" })
        EXPECT_TRUE(d.contains(key)) << key;
}

TEST(PageFormatDictionary, RectanglesFollowPaperMarginsOrientationAndScale)
{
    auto format = letter_format("Office");
    PrintDictionary d = VelmarMacCorePrintApiHelper::pageFormatDictionary(format);
    // The page rect shrinks the paper by its margins: 792 − 36 − 36 = 720 and 612 − 18 − 18 = 576.
    EXPECT_EQ(value<PMRect>(d, "pageRectUnadjusted"), (PMRect { 0, 0, 720, 576 }));
    // The paper rect starts at −36 and −18 and ends at 792 − 36 = 756 and 612 − 18 = 594, so it
    // lies in the page's coordinates.
    EXPECT_EQ(value<PMRect>(d, "paperRectUnadjusted"), (PMRect { -36, -18, 756, 594 }));
    // At portrait and 100 % the adjusted page rect equals the unadjusted one.
    EXPECT_EQ(value<PMRect>(d, "pageRectAdjusted"), (PMRect { 0, 0, 720, 576 }));

    ASSERT_EQ(pc::PMSetOrientation(format, pc::kPMLandscape, pc::kPMUnlocked), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetScale(format, 50.0), pc::kPMNoError);
    d = VelmarMacCorePrintApiHelper::pageFormatDictionary(format);
    EXPECT_EQ(value<std::uint16_t>(d, "orientation"), pc::kPMLandscape);
    EXPECT_EQ(value<double>(d, "scale"), 50.0);
    // Turned: 792 wide and 612 high, then doubled by the half scale.
    EXPECT_EQ(value<PMRect>(d, "pageRectAdjusted"), (PMRect { 0, 0, 1152, 1440 }));
    // The paper rect also swaps its axes and doubles: −18·2 = −36, −36·2 = −72, 594·2 = 1188 and
    // 756·2 = 1512.
    EXPECT_EQ(value<PMRect>(d, "paperRectAdjusted"), (PMRect { -36, -72, 1188, 1512 }));
    // The unadjusted ones stay in the paper's own terms.
    EXPECT_EQ(value<PMRect>(d, "pageRectUnadjusted"), (PMRect { 0, 0, 720, 576 }));
}

TEST(PrintSettingsDictionary, NewSettings)
{
    pc::PMPrintSettings settings;
    ASSERT_EQ(pc::PMCreatePrintSettings(settings), pc::kPMNoError);
    const PrintDictionary d = VelmarMacCorePrintApiHelper::printSettingsDictionary(settings);
    EXPECT_EQ(value<std::int64_t>(d, "first"), 1);
    // "All pages" widened without change of value, not as -1.
    EXPECT_EQ(value<std::int64_t>(d, "last"), 4294967295LL);
    // New settings come with 1 collated copy, and no name key because no job name has been set.
    EXPECT_EQ(value<std::int64_t>(d, "copies"), 1);
    EXPECT_EQ(value<bool>(d, "collate"), true);
    EXPECT_EQ(value<std::int64_t>(d, "duplexMode"), 1);
    EXPECT_FALSE(d.contains("name"));
    EXPECT_EQ(d.size(), 6u);
}

TEST(PrintSettingsDictionary, RangeTwoToFiveThreeCollatedCopiesAndAJobName)
{
    pc::PMPrintSettings settings;
    ASSERT_EQ(pc::PMCreatePrintSettings(settings), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetPageRange(settings, 2, 5), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetFirstPage(settings, 2, pc::kPMUnlocked), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetLastPage(settings, 5, pc::kPMUnlocked), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetCopies(settings, 3, pc::kPMUnlocked), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetCollate(settings, 1), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetDuplex(settings, pc::kPMDuplexTumble), pc::kPMNoError);
    ASSERT_EQ(pc::PMPrintSettingsSetJobName(settings, "Invoice \"42\""), pc::kPMNoError);

    const PrintDictionary d = VelmarMacCorePrintApiHelper::printSettingsDictionary(settings);
    // The range is a map with min and max entries, not a pair of numbers.
    EXPECT_EQ(value<PageRange>(d, "range"), (PageRange { { "min", 2 }, { "max", 5 } }));
    EXPECT_EQ(value<std::int64_t>(d, "first"), 2);
    EXPECT_EQ(value<std::int64_t>(d, "last"), 5);
    EXPECT_EQ(value<std::int64_t>(d, "copies"), 3);
    EXPECT_EQ(value<bool>(d, "collate"), true);
    EXPECT_EQ(value<std::int64_t>(d, "duplexMode"), 3);
    // The job name comes back verbatim, quotes included.
    EXPECT_EQ(value<std::string>(d, "name"), "Invoice \"42\"");
}

TEST(PrintSettingsDictionary, NullSettingsGiveTheStartValues)
{
    // Null settings are not an error: the dictionary holds fixed starting values, including 0
    // copies and no collation.
    const PrintDictionary d = VelmarMacCorePrintApiHelper::printSettingsDictionary(nullptr);
    EXPECT_EQ(value<std::int64_t>(d, "first"), 1);
    EXPECT_EQ(value<std::int64_t>(d, "last"), 1);
    EXPECT_EQ(value<PageRange>(d, "range"), (PageRange { { "min", 1 }, { "max", 1 } }));
    EXPECT_EQ(value<std::int64_t>(d, "copies"), 0);
    EXPECT_EQ(value<bool>(d, "collate"), false);
    EXPECT_EQ(value<std::int64_t>(d, "duplexMode"), 1);
}

TEST(CurrentPrinterDictionary, DescribesTheSessionsPrinter)
{
    // TEST rather than a fixture, so the shared server is reset by hand at both ends.
    fake::local_fake_server().reset();
    auto printer = fake::make_printer("Label", "Label printer");
    fake::local_fake_server().default_answer = printer;
    pc::PMPrintSession session;
    // A new session gets the server's default_answer as its current printer.
    ASSERT_EQ(pc::PMCreateSession(session), pc::kPMNoError);

    const PrintDictionary d = VelmarMacCorePrintApiHelper::currentPrinterDictionary(session);
    // Only the one key, holding the printer's id, name and paper list.
    ASSERT_EQ(d.size(), 1u);
    const PMPrinterInfo& info = value<PMPrinterInfo>(d, "currentPrinter");
    EXPECT_EQ(info.printerID, "Label");
    EXPECT_EQ(info.printerName, "Label printer");
    ASSERT_TRUE(info.paperList);
    fake::local_fake_server().reset();
}

TEST(CurrentPrinterDictionary, SessionWithoutPrinterGivesEmptyDictionary)
{
    fake::local_fake_server().reset();
    pc::PMPrintSession session;
    ASSERT_EQ(pc::PMCreateSession(session), pc::kPMNoError);
    // A session without a printer and a null session both give an empty dictionary rather than an
    // error.
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::currentPrinterDictionary(session).empty());
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::currentPrinterDictionary(nullptr).empty());
}
