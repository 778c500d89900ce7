// Papers, resolutions and queue attributes read from PPD fixtures and hand-made IPP messages; no scheduler.
#include "platform/printcore/cups/cups_media.hpp"
#include "platform/printcore/cups/cups_server.hpp"
#include "platform/printcore/cups/paper_ids.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace platform::printcore;
using namespace platform::printcore::cups;

namespace {

// Directory of the PPD fixtures, taken from the BPH_PRINT_FIXTURES macro.
const std::string kFixtures = BPH_PRINT_FIXTURES;

// Wraps ppdOpenFile in PpdPtr. The pointer is empty when the file cannot be opened, and callers
// check this with ASSERT_TRUE.
PpdPtr open_fixture(const char* name)
{
    return PpdPtr(ppdOpenFile((kFixtures + "/" + name).c_str()));
}

}

// Input that is already valid UTF-8 is kept. Otherwise every byte is read as Latin-1, and overlong
// forms and surrogates count as invalid, so each of their bytes is converted on its own.
TEST(CupsMedia, TextBecomesValidUtf8)
{
    EXPECT_EQ(to_utf8("plain"), "plain");
    EXPECT_EQ(to_utf8("B\xC3\xBCro"), "B\xC3\xBCro"); // already UTF-8
    EXPECT_EQ(to_utf8("B\xFCro"), "B\xC3\xBCro"); // Latin-1
    EXPECT_EQ(to_utf8("\xC0\xAF"), "\xC3\x80\xC2\xAF"); // overlong form is not UTF-8
    EXPECT_EQ(to_utf8("\xED\xA0\x80"), "\xC3\xAD\xC2\xA0\xC2\x80"); // nor is a surrogate
}

// Known PPD names map to their PWG ids; any other name becomes custom_<name>_<size>, lowercased,
// with quotes dropped and a backslash turned into '-'. 288x432 pt is a whole 4x6 in, so the size
// is in inches; 200x300 pt is not, so millimetres are used: 200 / 72 × 25.4 = 70.56. A name with
// nothing left ("---") uses the size as its name, and a zero size gives no size part.
TEST(CupsMedia, PaperIdIsThePwgNameOrASelfDescribingCustomName)
{
    struct Case {
        const char* ppd;
        double width, height;
        const char* id;
    };
    const Case cases[] = {
        { "Letter", 612, 792, "na_letter_8.5x11in" },
        { "A4", 595, 842, "iso_a4_210x297mm" },
        { "w288h432", 288, 432, "custom_w288h432_4x6in" },
        { "Back\\slash", 200, 300, "custom_back-slash_70.56x105.83mm" },
        { "\"Quoted\"", 144, 72, "custom_quoted_2x1in" },
        { "---", 144, 72, "custom_2x1in_2x1in" },
        { "Zero", 0, 0, "custom_zero" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(pwg_id_for_ppd_size(c.ppd, c.width, c.height), c.id) << c.ppd;
}

// Accepted forms are <n>dpi, <x>x<y>dpi and <n>dpcm, with dpcm converted as 100 × 2.54 = 254 dpi.
// Zero, a sign, a space, a missing number or unit, or trailing text give nullopt.
TEST(CupsMedia, ResolutionChoices)
{
    EXPECT_EQ(parse_resolution("300dpi"), (PMResolution { 300, 300 }));
    EXPECT_EQ(parse_resolution("600x1200dpi"), (PMResolution { 600, 1200 }));
    EXPECT_EQ(parse_resolution("100dpcm"), (PMResolution { 254, 254 }));
    for (const char* bad : { "", "dpi", "300", "300dpix", "-300dpi", "0dpi", "300 dpi", "300lpi" })
        EXPECT_EQ(parse_resolution(bad), std::nullopt) << bad;
}

TEST(CupsMedia, PpdSizesSkipTheVariableSizeAndSizesWithoutDimensions)
{
    PpdPtr label = open_fixture("label.ppd");
    ASSERT_TRUE(label);
    const auto papers = papers_from_ppd(*label, "Label");
    ASSERT_EQ(papers.size(), 3u);
    EXPECT_EQ(papers[0]->ppd_name, "w288h432");
    EXPECT_EQ(papers[0]->printer_id, "Label");
    EXPECT_EQ(papers[0]->margins, (PMPaperMargins { .top = 4, .left = 4, .bottom = 6, .right = 4 }));
    EXPECT_EQ(papers[1]->margins, PMPaperMargins {});

    PpdPtr odd = open_fixture("odd.ppd");
    ASSERT_TRUE(odd);
    const auto odd_papers = papers_from_ppd(*odd, "Odd");
    ASSERT_EQ(odd_papers.size(), 2u);
    EXPECT_EQ(odd_papers[0]->ppd_name, "Back\\slash");
    EXPECT_EQ(odd_papers[1]->ppd_name, "NoArea");
    // No imageable area: the whole sheet.
    EXPECT_EQ(odd_papers[1]->margins, PMPaperMargins {});
    // For odd.ppd the result is absent (nullopt), which differs from an empty list; label.ppd
    // gives 203 and 300 dpi in that order.
    EXPECT_EQ(resolutions_from_ppd(*odd), std::nullopt);
    EXPECT_EQ(resolutions_from_ppd(*label), (std::vector<PMResolution> { { 203, 203 }, { 300, 300 } }));
}

// IPP sizes are in hundredths of a millimetre, so 21590 x 27940 is Letter: 21590 / 2540 × 72 = 612
// points. Margins convert the same way, so 635 gives 18 points.
TEST(CupsMedia, MediaDatabaseGivesOnePaperPerSizeName)
{
    IppPtr response(ippNew());
    // The first call creates the attribute with one collection, and later calls append at index
    // ippGetCount to keep entries in order. attribute is passed by reference because
    // ippSetCollection takes its address and may change it.
    const auto add_media = [&](ipp_attribute_t*& attribute, int x, int y, int margin, const char* name) {
        IppPtr size(ippNew());
        ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", x);
        ippAddInteger(size.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", y);
        IppPtr media(ippNew());
        ippAddCollection(media.get(), IPP_TAG_ZERO, "media-size", size.get());
        for (const char* side :
            { "media-top-margin", "media-left-margin", "media-bottom-margin", "media-right-margin" })
            ippAddInteger(media.get(), IPP_TAG_ZERO, IPP_TAG_INTEGER, side, margin);
        if (name)
            ippAddString(media.get(), IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-size-name", nullptr, name);
        if (!attribute)
            attribute = ippAddCollection(response.get(), IPP_TAG_PRINTER, "media-col-database", media.get());
        else
            ippSetCollection(response.get(), &attribute, ippGetCount(attribute), media.get());
    };
    ipp_attribute_t* database = nullptr;
    add_media(database, 21590, 27940, 635, nullptr); // known size, no name: Letter
    add_media(database, 21590, 27940, 0, nullptr); // borderless Letter: same name, kept once
    add_media(database, 12345, 23456, 0, nullptr); // no standard size
    add_media(database, 21000, 29700, 500, "iso_a4_210x297mm"); // named

    // Four entries give three papers. The second Letter has the same size name and is dropped. The
    // unknown size is named by its millimetres, 12345 → 123.45, in both ppd_name and id. The named
    // entry keeps its PWG id and maps back to the PPD name A4.
    const auto papers = papers_from_media_col_database(database, "Everywhere");
    ASSERT_EQ(papers.size(), 3u);
    EXPECT_EQ(papers[0]->id, "na_letter_8.5x11in");
    EXPECT_EQ(papers[0]->ppd_name, "Letter");
    EXPECT_DOUBLE_EQ(papers[0]->width, 612);
    EXPECT_DOUBLE_EQ(papers[0]->margins.top, 635 * 72.0 / 2540.0);
    EXPECT_EQ(papers[1]->id, "custom_123.45x234.56mm_123.45x234.56mm");
    EXPECT_EQ(papers[1]->ppd_name, "123.45x234.56mm");
    EXPECT_EQ(papers[2]->id, "iso_a4_210x297mm");
    EXPECT_EQ(papers[2]->ppd_name, "A4");
    EXPECT_EQ(papers[2]->printer_id, "Everywhere");
}

// ippAddSeparator splits the printer groups, and the middle group has no printer-name, so it gives
// no queue. printer-state 5 maps to kPMPrinterStopped, 100x200 dots per cm become 254x508 dpi, and
// attributes not sent stay nullopt.
TEST(CupsServerResponse, ReadsEachPrinterGroupAndSkipsNamelessOnes)
{
    IppPtr response(ippNew());
    ipp_t* r = response.get();
    // The operation attributes come before the first printer group and must not start a queue of
    // their own.
    ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "First");
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, "First printer");
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-state", 5);
    ippAddInteger(r, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", CUPS_PRINTER_REMOTE);
    ippAddResolution(r, IPP_TAG_PRINTER, "printer-resolution-supported", IPP_RES_PER_CM, 100, 200);
    ippAddSeparator(r);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr, "No name");
    ippAddSeparator(r);
    ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Third");
    const char* formats[] = { "application/pdf", "image/urf" };
    ippAddStrings(r, IPP_TAG_PRINTER, IPP_TAG_MIMETYPE, "document-format-supported", 2, nullptr, formats);
    ippAddBoolean(r, IPP_TAG_PRINTER, "printer-is-temporary", 1);

    const auto queues = queues_from_response(r);
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[0].name, "First");
    EXPECT_EQ(queues[0].info, "First printer");
    EXPECT_EQ(queues[0].state, kPMPrinterStopped);
    EXPECT_EQ(queues[0].type, unsigned(CUPS_PRINTER_REMOTE));
    EXPECT_EQ(queues[0].resolutions, (std::vector<PMResolution> { { 254, 508 } }));
    EXPECT_EQ(queues[0].document_formats, std::nullopt);
    EXPECT_EQ(queues[1].name, "Third");
    EXPECT_EQ(queues[1].info, std::nullopt);
    EXPECT_TRUE(queues[1].temporary);
    EXPECT_EQ(queues[1].document_formats, (std::vector<std::string> { "application/pdf", "image/urf" }));
}
