// Page formats, print settings and sessions: statuses, refused values, rectangles.
#include "platform/printcore/fake/fake_printcore.hpp"
#include "platform/printcore/print_objects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform::printcore;

// A paper with only a width set has no ID, PPD name or printer ID. Each of those getters fails,
// and the optional still holds "before".
TEST(PrintObjects, FailedCallsLeaveOutValuesUntouched)
{
    Paper bare;
    bare.width = 10;
    const PMPaper paper = std::make_shared<const Paper>(bare);
    std::optional<std::string> text = "before";
    EXPECT_NE(PMPaperGetID(paper, text), kPMNoError);
    EXPECT_NE(PMPaperGetPPDPaperName(paper, text), kPMNoError);
    EXPECT_NE(PMPaperGetPrinterID(paper, text), kPMNoError);
    EXPECT_EQ(text, "before");

    double width = -1;
    // A null paper is refused, and the output is left as it was.
    EXPECT_EQ(PMPaperGetWidth(nullptr, width), kPMInvalidParameter);
    EXPECT_EQ(width, -1);

    // The output is preset to a printer with ID x, so it can be seen that the failing session
    // getter does not overwrite it.
    PMPrinter printer = fake::make_printer("x", "X");
    PMPrintSession session;
    ASSERT_EQ(PMCreateSession(session), kPMNoError);
    // With no current printer, the session getter reports kPMNoDefaultPrinter.
    session->current_printer = nullptr;
    EXPECT_EQ(PMSessionGetCurrentPrinter(session, printer), kPMNoDefaultPrinter);
    EXPECT_EQ(PMPrinterGetID(printer), "x");
}

// Scale must be positive and finite, and orientations 0 and 5 are refused. Copies must be at least
// 1, the first page at least 1 and not past the last, and duplex 4 is refused. After every refusal
// the defaults are intact: scale 100 and range 1 to kPMPrintAllPages.
TEST(PrintObjects, SettersRefuseValuesThatMakeNoSense)
{
    PMPageFormat format;
    ASSERT_EQ(PMCreatePageFormat(format), kPMNoError);
    for (double scale :
        { 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        EXPECT_EQ(PMSetScale(format, scale), kPMValueOutOfRange) << scale;
    EXPECT_EQ(PMSetOrientation(format, 0, kPMUnlocked), kPMValueOutOfRange);
    EXPECT_EQ(PMSetOrientation(format, 5, kPMUnlocked), kPMValueOutOfRange);
    double scale = 0;
    ASSERT_EQ(PMGetScale(format, scale), kPMNoError);
    EXPECT_EQ(scale, 100.0);

    PMPrintSettings settings;
    ASSERT_EQ(PMCreatePrintSettings(settings), kPMNoError);
    EXPECT_EQ(PMSetPageRange(settings, 5, 2), kPMValueOutOfRange);
    EXPECT_EQ(PMSetPageRange(settings, 0, 2), kPMValueOutOfRange);
    EXPECT_EQ(PMSetCopies(settings, 0, kPMUnlocked), kPMValueOutOfRange);
    EXPECT_EQ(PMSetDuplex(settings, 4), kPMValueOutOfRange);
    UInt32 min = 0, max = 0;
    ASSERT_EQ(PMGetPageRange(settings, min, max), kPMNoError);
    EXPECT_EQ(min, 1u);
    EXPECT_EQ(max, kPMPrintAllPages);
}

TEST(PrintObjects, NewPageFormatIsOnTheLocalesPaperForNoPrinter)
{
    // The test runs in the C locale, whose paper is A4.
    PMPageFormat format;
    ASSERT_EQ(PMCreatePageFormat(format), kPMNoError);
    PMPaper paper;
    ASSERT_EQ(PMGetPageFormatPaper(format, paper), kPMNoError);
    std::optional<std::string> id;
    ASSERT_EQ(PMPaperGetID(paper, id), kPMNoError);
    EXPECT_EQ(id, "iso_a4_210x297mm");
    std::optional<std::string> printer;
    // With no printer, the format's printer ID getter fails and leaves the optional empty.
    EXPECT_NE(PMPageFormatGetPrinterID(format, printer), kPMNoError);
    EXPECT_EQ(printer, std::nullopt);
}

// The rectangle is the paper in coordinates whose origin is the imageable area's top-left corner,
// read as top, left, bottom, right. Each turn moves the margins round. In landscape the 200-point
// side runs across, the left margin 2 becomes the top and the bottom margin 3 becomes the left,
// giving -2, -3, 100 - 2 = 98 and 200 - 3 = 197.
TEST(PrintObjects, ReversedOrientationsTurnTheMarginsAround)
{
    PMPageFormat format;
    ASSERT_EQ(
        PMCreatePageFormatWithPMPaper(format, fake::make_paper("p", "P", 100, 200, "Q", { 1, 2, 3, 4 })), kPMNoError);
    struct Case {
        PMOrientation orientation;
        PMRect paper;
    };
    // Margins top 1, left 2, bottom 3, right 4.
    const Case cases[] = {
        { kPMPortrait, { -1, -2, 199, 98 } },
        { kPMLandscape, { -2, -3, 98, 197 } },
        { kPMReversePortrait, { -3, -4, 197, 96 } },
        { kPMReverseLandscape, { -4, -1, 96, 199 } },
    };
    for (const Case& c : cases) {
        ASSERT_EQ(PMSetOrientation(format, c.orientation, kPMUnlocked), kPMNoError);
        PMRect rect;
        ASSERT_EQ(PMGetAdjustedPaperRect(format, rect), kPMNoError);
        // Streams the orientation, so a failing row names itself.
        EXPECT_EQ(rect, c.paper) << c.orientation;
    }
}
