// printer-probe's listing in-process over the fake print server, its standard output captured.
#include "VelmarMacCorePrintCLI/CorePrintCLIHelper.hpp"

#include "platform/printcore/fake/fake_printcore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using VelmarMacCorePrintCLI::CorePrintCLIHelper;
using VelmarMacCorePrintCLI::printCliMain;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;
using nlohmann::json;

namespace {

// Each test starts and ends with the fake server reset, so printers added by add() never carry
// over into the next test.
class Listing : public ::testing::Test {
protected:
    void SetUp() override { fake::local_fake_server().reset(); }
    void TearDown() override { fake::local_fake_server().reset(); }

    // Runs the listing through getPrinters directly, not through printCliMain, and returns
    // everything it wrote to standard output.
    static std::string listing()
    {
        ::testing::internal::CaptureStdout();
        CorePrintCLIHelper::getPrinters();
        return ::testing::internal::GetCapturedStdout();
    }

    // Expects the array to be the last thing written, followed by a newline, before parsing the
    // whole text as JSON.
    static json document()
    {
        const std::string text = listing();
        EXPECT_TRUE(text.ends_with("]\n")) << text;
        return json::parse(text);
    }

    // Appends a fake printer to the server's list in call order; `papers` becomes its paper
    // answer, and the returned pointer lets a test set more answers before listing.
    static std::shared_ptr<fake::FakePrinter> add(
        std::string id, std::optional<std::string> name, std::vector<pc::PMPaper> papers = {})
    {
        auto printer = fake::make_printer(std::move(id), std::move(name));
        printer->papers_answer = std::move(papers);
        fake::local_fake_server().printers->push_back(printer);
        return printer;
    }
};

// Collects each printer's `name` in listing order; the tests below show it carries the printer ID,
// not the display name (Office_A and Office_B share the name "Office").
std::vector<std::string> names(const json& doc)
{
    std::vector<std::string> out;
    for (const auto& printer : doc)
        out.push_back(printer.at("name").get<std::string>());
    return out;
}

}

TEST_F(Listing, NoPrinterListPrintsNoPrintersAvailable)
{
    // Only clearing the list itself, together with a not-found status, makes the listing print the
    // plain-text line instead of [].
    fake::local_fake_server().printers.reset();
    fake::local_fake_server().list_status = pc::kPMServerNotFound;
    EXPECT_EQ(listing(), "No printers available\n");
}

// After reset the server holds an empty list, which is listed as an empty array rather than as the
// no-printers line.
TEST_F(Listing, EmptyListPrintsEmptyArray)
{
    const std::string text = listing();
    EXPECT_EQ(json::parse(text), json::array());
    EXPECT_TRUE(text.ends_with("\n"));
}

// The printer without a display name is dropped, and the printers around it keep their order.
TEST_F(Listing, PrinterWithoutDisplayNameIsLeftOutAndOrderKept)
{
    add("first", "First");
    add("nameless", std::nullopt);
    add("third", "Third");
    add("fourth", "Fourth");
    EXPECT_THAT(names(document()), ::testing::ElementsAre("first", "third", "fourth"));
}

TEST_F(Listing, EveryPrinterNamelessGivesEmptyArray)
{
    add("a", std::nullopt);
    add("b", std::nullopt);
    EXPECT_EQ(document(), json::array());
}

// 612 x 792 points over 72 give 8.5 x 11 inches; a paper's name is its ID followed by its display
// name in parentheses, and default_answer 1 makes isDefault true.
TEST_F(Listing, PrinterObjectHasExactlyItsThreeMembers)
{
    add("Label_1", "Label", { fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, "Label_1") })->default_answer
        = 1;
    add("Office", "Office");
    const json doc = document();
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[0],
        json::parse(R"j({"name":"Label_1","isDefault":true,"paperSizes":[{"name":"na_letter_8.5x11in (Letter)",)j"
                    R"j("width":8.5,"height":11.0}]})j"));
    EXPECT_EQ(doc[1], json::parse(R"({"name":"Office","isDefault":false,"paperSizes":[]})"));
}

TEST_F(Listing, PrinterWithoutPaperListHasEmptyPaperSizes)
{
    // An absent paper list, as opposed to an empty one, still lists the printer, with [] for its
    // sizes.
    add("Raw", "Raw")->papers_answer.reset();
    EXPECT_EQ(document()[0].at("paperSizes"), json::array());
}

TEST_F(Listing, PapersKeepListOrderAndUnroundedInches)
{
    // Inches are points / 72 compared exactly: 595 / 72 stays an unrounded double, while 288 / 72
    // = 4 and 432 / 72 = 6 come out whole.
    add("Office", "Office",
        { fake::make_paper("iso_a4_210x297mm", "A4", 595, 842),
            fake::make_paper("na_legal_8.5x14in", "Legal", 612, 1008),
            fake::make_paper("custom_w288h432_4x6in", "w288h432", 288, 432) });
    const json papers = document()[0].at("paperSizes");
    ASSERT_EQ(papers.size(), 3u);
    EXPECT_EQ(papers[0].at("name"), "iso_a4_210x297mm (A4)");
    EXPECT_EQ(papers[0].at("width").get<double>(), 595.0 / 72.0);
    EXPECT_EQ(papers[0].at("height").get<double>(), 842.0 / 72.0);
    EXPECT_EQ(papers[1].at("name"), "na_legal_8.5x14in (Legal)");
    EXPECT_EQ(papers[2].at("name"), "custom_w288h432_4x6in (w288h432)");
    EXPECT_EQ(papers[2].at("width"), 4.0);
    EXPECT_EQ(papers[2].at("height"), 6.0);
}

TEST_F(Listing, TwoPrintersSharingADisplayNameAreToldApartByID)
{
    add("Office_A", "Office");
    add("Office_B", "Office");
    EXPECT_THAT(names(document()), ::testing::ElementsAre("Office_A", "Office_B"));
}

TEST_F(Listing, PrinterWithoutIdAndPaperWithoutIdAreLeftOut)
{
    add("Good", "Good", { fake::make_paper("kept", "Kept", 72, 72) });
    // The printer whose ID answer is reset and the paper built with no ID are both dropped,
    // leaving Good with its single paper.
    auto no_id = fake::make_printer("x", "No ID");
    no_id->id_answer.reset();
    fake::local_fake_server().printers->push_back(no_id);
    pc::Paper nameless;
    nameless.width = 72;
    nameless.height = 72;
    fake::local_fake_server().printers->front()->papers_answer->push_back(std::make_shared<const pc::Paper>(nameless));

    const json doc = document();
    EXPECT_THAT(names(doc), ::testing::ElementsAre("Good"));
    ASSERT_EQ(doc[0].at("paperSizes").size(), 1u);
    EXPECT_EQ(doc[0].at("paperSizes")[0].at("name"), "kept (Kept)");
}

TEST_F(Listing, TextsThatNeedEscapingComeBackUnchanged)
{
    // Quotes, backslashes, tabs, control bytes and multibyte text must all come back unchanged
    // after the writer escapes them.
    const std::string id = "Quote\"Back\\slash\tTab\x01"
                           "Ctl";
    const std::string paper = "B\xC3\xBC"
                              "ro \xE2\x80\x94 \"A4\"";
    add(id, "Printer", { fake::make_paper("custom\\x", paper, 72, 144) });
    const json doc = document();
    EXPECT_EQ(doc[0].at("name"), id);
    EXPECT_EQ(doc[0].at("paperSizes")[0].at("name"), "custom\\x (" + paper + ")");
}

TEST_F(Listing, WriterErrorIsPrintedInsteadOfADocument)
{
    // The writer refuses this name, so instead of JSON the listing prints a single line of error
    // text that mentions UTF-8.
    add("Bad\xFF"
        "Name",
        "Printer");
    const std::string text = listing();
    EXPECT_FALSE(json::accept(text)) << text;
    EXPECT_NE(text.find("UTF-8"), std::string::npos) << text;
    // One line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST_F(Listing, GetPrintersWithMoreArgumentsListsAsAlone)
{
    // printCliMain with extra words after get-printers prints the same listing as without them and
    // also returns 0.
    add("Office", "Office", { fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792) });
    const char* alone[] = { "printer-probe", "get-printers" };
    const char* more[] = { "printer-probe", "get-printers", "--verbose", "x" };
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(printCliMain(2, alone), 0);
    const std::string first = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(printCliMain(4, more), 0);
    const std::string second = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first, second);
    EXPECT_EQ(json::parse(first)[0].at("name"), "Office");
}
