// Printer and paper records and the printer list, over the fake print server (single-threaded, reset per test).
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/printcore/fake/fake_printcore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace VelmarMacCorePrintLib;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The fake print server is shared process-wide state, so it is reset both before and after each
// test; a test that changes server.printers or list_status cannot leak into the next one.
class Records : public ::testing::Test {
protected:
    void SetUp() override { fake::local_fake_server().reset(); }
    void TearDown() override { fake::local_fake_server().reset(); }
};

// Builds a fake printer that answers every question makePrinterInfo asks, with values that can be
// told apart: three resolutions, two papers where only Letter has explicit margins, and non-zero
// booleans other than 1 (2 and 7) to show that any non-zero value reads as true.
std::shared_ptr<fake::FakePrinter> full_printer()
{
    auto printer = fake::make_printer("Office_1", "Office printer");
    printer->make_and_model_answer = "Bravik Laser 9000";
    printer->resolutions = { { 300, 300 }, { 600, 600 }, { 600, 1200 } };
    printer->state_answer = pc::kPMPrinterProcessing;
    printer->default_answer = 1;
    printer->favorite_answer = 2; // any non-zero platform boolean is true
    printer->postscript_answer = 0;
    printer->remote_answer = 7;
    printer->creator_answer = 0x4150504C; // 'APPL'
    printer->mime_types_answer = std::vector<std::string> { "application/pdf", "image/png" };
    printer->papers_answer = std::vector<pc::PMPaper> {
        fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, "Office_1", { 36, 18, 36, 18 }),
        fake::make_paper("iso_a4_210x297mm", "A4", 595, 842, "Office_1"),
    };
    return printer;
}

}

// The ID and name come from make_printer's arguments. The booleans follow the platform rule: 1 and
// 2 give true, 0 gives false, 7 gives true. osType "L" is the lowest byte of creator_answer, the
// rule checked in CreatorCodeBecomesItsLowCharacter.
TEST_F(Records, PrinterInfoTakesEveryFieldFromPrintCore)
{
    auto printer = full_printer();
    const PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);

    EXPECT_EQ(info.printerID, "Office_1");
    EXPECT_EQ(info.printerName, "Office printer");
    EXPECT_EQ(info.model, "Bravik Laser 9000");
    EXPECT_EQ(info.printerState, pc::kPMPrinterProcessing);
    EXPECT_EQ(info.isDefaultPrinter, true);
    EXPECT_EQ(info.isFavoritePrinter, true);
    EXPECT_EQ(info.isPostscriptCapable, false);
    EXPECT_EQ(info.isRemote, true);
    EXPECT_EQ(info.osType, "L");
    EXPECT_EQ(info.mimeTypes, (std::vector<std::string> { "application/pdf", "image/png" }));
    // paperList is optional; ASSERT rather than EXPECT so the at() calls below are never reached
    // on an absent list.
    ASSERT_TRUE(info.paperList);
    ASSERT_EQ(info.paperList->size(), 2u);
    EXPECT_EQ(info.paperList->at(0).paperId, "na_letter_8.5x11in");
    EXPECT_EQ(info.paperList->at(1).paperName, "A4");
}

// The fake logs each question as a string in printer->calls, and ElementsAre demands exactly this
// sequence. Adding, dropping or reordering a PrintCore call in makePrinterInfo fails here.
// Resolutions are asked by count first, then by index starting at 1.
TEST_F(Records, AsksPrintCoreInTheDocumentedOrder)
{
    auto printer = full_printer();
    (void)VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
    EXPECT_THAT(printer->calls,
        ElementsAre("id", "name", "make_and_model", "resolution_count", "indexed_resolution 1", "indexed_resolution 2",
            "indexed_resolution 3", "state", "is_default", "is_favorite", "is_postscript_capable", "is_remote",
            "driver_creator", "mime_types", "paper_list"));
}

// With a count of 3, indexes 1, 2 and 3 must give the fake's three resolutions in the same order,
// with none dropped or repeated.
TEST_F(Records, ThreeResolutionsComeByIndexOneToThreeInOrder)
{
    auto printer = full_printer();
    const PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
    ASSERT_TRUE(info.resolutionList);
    EXPECT_THAT(*info.resolutionList,
        ElementsAre(PMResolution { 300, 300 }, PMResolution { 600, 600 }, PMResolution { 600, 1200 }));
}

// kPMNotImplemented from the count question must give a present but empty list, and no indexed
// question may be asked at all.
TEST_F(Records, UnsupportedResolutionQuestionGivesEmptyListWithoutIndexedCalls)
{
    auto printer = full_printer();
    printer->resolution_count_status = pc::kPMNotImplemented;
    const PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
    ASSERT_TRUE(info.resolutionList);
    EXPECT_THAT(*info.resolutionList, IsEmpty());
    for (const auto& call : printer->calls)
        EXPECT_EQ(call.rfind("indexed_resolution", 0), std::string::npos) << call;
}

TEST_F(Records, OtherResolutionCountFailureStillWalksTheCountItLeft)
{
    // Only -30873 means "cannot be asked"; any other status is ignored and the count stays 0.
    auto printer = full_printer();
    printer->resolution_count_status = pc::kPMGeneralError;
    const PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
    ASSERT_TRUE(info.resolutionList);
    // With the count left at 0 the index walk asks nothing, so the list is present and empty;
    // unlike the previous test, the call log is not checked.
    EXPECT_THAT(*info.resolutionList, IsEmpty());
}

// A default-constructed FakePrinter answers nothing, so every field keeps its start value:
// optionals empty, numbers 0, booleans false, osType empty, and the lists present but empty.
TEST_F(Records, FailingCallsLeaveTheStartValues)
{
    // A printer that answers nothing at all.
    auto printer = std::make_shared<fake::FakePrinter>();
    const PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
    EXPECT_EQ(info.printerID, std::nullopt);
    EXPECT_EQ(info.printerName, std::nullopt);
    EXPECT_EQ(info.model, std::nullopt);
    EXPECT_EQ(info.printerState, 0);
    EXPECT_EQ(info.isDefaultPrinter, false);
    EXPECT_EQ(info.isRemote, false);
    EXPECT_EQ(info.osType, "");
    EXPECT_EQ(info.mimeTypes, std::vector<std::string> {});
    // An optional compared with a vector is equal only when it holds a value, so this requires an
    // empty list rather than an absent one; the same holds for the other list comparisons here.
    EXPECT_EQ(info.paperList, std::vector<PMPaperInfo> {});
    EXPECT_EQ(info.resolutionList, std::vector<PMResolution> {});
}

// Only the lowest byte of the four-byte creator code is kept, as one character. The cases cover a
// letter, a space, a zero byte (which gives an empty string) and a byte above 0x7F, which must
// come out as its two-byte UTF-8 form.
TEST_F(Records, CreatorCodeBecomesItsLowCharacter)
{
    struct Case {
        pc::OSType code;
        std::string expected;
    };
    const Case cases[] = {
        { 0x43555053, "S" }, // 'CUPS': the fourth letter
        { 0x49505020, " " }, // 'IPP '
        { 0x41424300, "" }, // low byte 0: no character
        { 0x000000E9, "\xC3\xA9" }, // 0xE9 read as Latin-1 'é'
    };
    for (const Case& c : cases) {
        auto printer = fake::make_printer("P", "P");
        printer->creator_answer = c.code;
        // std::hex prints the failing code in hexadecimal so the case can be found among the four.
        EXPECT_EQ(VelmarMacCorePrintApiHelper::makePrinterInfo(printer).osType, c.expected) << std::hex << c.code;
    }
}

// Sizes are in points at 72 per inch: 612 / 72 = 8.5 and 792 / 72 = 11, both exact in double, so
// EXPECT_EQ is used. Margins, id, name and printer pass through unchanged.
TEST_F(Records, PaperOf612By792PointsIs8Point5By11Inches)
{
    const PMPaperInfo info = VelmarMacCorePrintApiHelper::makePaperInfo(
        fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, "Office", { 1, 2, 3, 4 }));
    EXPECT_EQ(info.widthPixels, 612.0);
    EXPECT_EQ(info.widthInches, 8.5);
    EXPECT_EQ(info.heightPixels, 792.0);
    EXPECT_EQ(info.heightInches, 11.0);
    EXPECT_EQ(info.paperMargins, (PMRect { 1, 2, 3, 4 }));
    EXPECT_EQ(info.paperId, "na_letter_8.5x11in");
    EXPECT_EQ(info.paperName, "Letter");
    EXPECT_EQ(info.printerIDCFString, "Office");
}

// 595 / 72 = 8.2638…, compared within a few ULPs by EXPECT_DOUBLE_EQ; the EXPECT_NE shows the
// value is not cut to two decimals.
TEST_F(Records, InchesAreNotRounded)
{
    const PMPaperInfo info = VelmarMacCorePrintApiHelper::makePaperInfo(fake::make_paper("a", "A4", 595, 842));
    EXPECT_DOUBLE_EQ(*info.widthInches, 595.0 / 72.0);
    EXPECT_NE(*info.widthInches, 8.26);
}

// make_paper is called without a printer argument; the printer text must be present and empty, not
// absent.
TEST_F(Records, PaperNamingNoPrinterGetsEmptyPrinterText)
{
    const PMPaperInfo info = VelmarMacCorePrintApiHelper::makePaperInfo(fake::make_paper("x", "X", 10, 10));
    EXPECT_EQ(info.printerIDCFString, std::optional<std::string>(""));
}

// A bare pc::Paper with only width and height set: id and name stay absent instead of becoming
// empty strings, while the width is still converted.
TEST_F(Records, PaperWithoutNameOrIdKeepsThoseFieldsAbsent)
{
    pc::Paper paper;
    paper.width = 100;
    paper.height = 50;
    const PMPaperInfo info = VelmarMacCorePrintApiHelper::makePaperInfo(std::make_shared<const pc::Paper>(paper));
    EXPECT_EQ(info.paperId, std::nullopt);
    EXPECT_EQ(info.paperName, std::nullopt);
    EXPECT_EQ(info.widthPixels, 100.0);
}

// Order follows papers_answer. After reset() the printer has no paper array at all, and the result
// must be an empty list.
TEST_F(Records, PaperListKeepsPrintCoreOrderAndIsEmptyWithoutArray)
{
    auto printer = full_printer();
    const auto papers = VelmarMacCorePrintApiHelper::makePaperList(printer);
    ASSERT_EQ(papers.size(), 2u);
    EXPECT_EQ(papers[0].paperName, "Letter");
    EXPECT_EQ(papers[1].paperName, "A4");

    printer->papers_answer.reset();
    EXPECT_THAT(VelmarMacCorePrintApiHelper::makePaperList(printer), IsEmpty());
}

// names skips the printer whose name is nullopt while printers keeps all three, so the two lists
// do not line up by index: names[1] is "Gamma" but printers[1] is "b".
TEST_F(Records, PrinterListOfThreeWithOneNamelessGivesThreePrintersAndTwoNames)
{
    auto& server = fake::local_fake_server();
    server.printers = std::vector { fake::make_printer("a", "Alpha"), fake::make_printer("b", std::nullopt),
        fake::make_printer("c", "Gamma") };
    const PrinterList list = VelmarMacCorePrintApiHelper::getPrinterList();
    EXPECT_EQ(list.status, pc::kPMNoError);
    ASSERT_TRUE(list.printers);
    ASSERT_EQ(list.printers->size(), 3u);
    EXPECT_EQ(pc::PMPrinterGetID(list.printers->at(1)), "b");
    EXPECT_THAT(*list.names, ElementsAre("Alpha", "Gamma"));
}

// When the server gives no array, its status is passed on and both lists are absent, not empty.
TEST_F(Records, PrinterListWithoutArrayAnswersStatusAndNothingElse)
{
    auto& server = fake::local_fake_server();
    server.printers.reset();
    server.list_status = pc::kPMServerNotFound;
    const PrinterList list = VelmarMacCorePrintApiHelper::getPrinterList();
    EXPECT_EQ(list.status, pc::kPMServerNotFound);
    EXPECT_FALSE(list.printers);
    EXPECT_FALSE(list.names);
}

// A freshly reset server answers with an empty but present array, so both lists must be present
// and empty; ASSERT_TRUE guards the dereferences.
TEST_F(Records, EmptyPrinterListGivesEmptyNames)
{
    const PrinterList list = VelmarMacCorePrintApiHelper::getPrinterList();
    ASSERT_TRUE(list.printers);
    EXPECT_THAT(*list.printers, IsEmpty());
    ASSERT_TRUE(list.names);
    EXPECT_THAT(*list.names, IsEmpty());
}
