// printer-probe and the CUPS print server against a private scheduler with queues made from our PPD fixtures.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "private_cupsd.hpp"
#include "tests/support/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sstream>

using namespace VelmarMacCorePrintLib;
using nlohmann::json;
using print_test::PrivateCupsd;
namespace pc = platform::printcore;

namespace {

// Directory of the PPD fixtures, fixed when the tests are built.
const std::string kFixtures = BPH_PRINT_FIXTURES;
// Names and descriptions that need care on their way to JSON.
const std::string kOddName = "B\xC3\xBCro%&+";
// A tab, quotes, a backslash and a control byte, each of which must be escaped in JSON.
const std::string kOddDescription = "Tab\there \"q\" \\ \xC3\xA9\x01"
                                    "ctl";

// One paper as the listing reports it, with its size in inches; the defaulted == lets EXPECT_EQ
// compare whole vectors of them.
struct Size {
    std::string name;
    double width;
    double height;
    bool operator==(const Size&) const = default;
};

// Lets gtest show a Size in failure messages as its name followed by width x height.
void PrintTo(const Size& size, std::ostream* out)
{
    *out << size.name << " " << size.width << "x" << size.height;
}

// Returns a printer's paperSizes in listing order, also checking that each paper object has
// exactly three members.
std::vector<Size> sizes_of(const json& printer)
{
    std::vector<Size> sizes;
    for (const auto& paper : printer.at("paperSizes")) {
        EXPECT_EQ(paper.size(), 3u);
        sizes.push_back({ paper.at("name"), paper.at("width"), paper.at("height") });
    }
    return sizes;
}

// Runs printer-probe against the given scheduler; any status other than 0, or any standard error
// text, becomes an error, so success always carries the standard output.
std::expected<std::string, std::string> probe(
    const PrivateCupsd& cupsd, std::vector<std::string> arguments = { "get-printers" })
{
    std::vector<std::string> argv = { PRINTER_PROBE };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = test_support::run_process(argv, cupsd.client_environment());
    if (!result)
        return std::unexpected(result.error());
    if (result->exit_status != 0 || !result->standard_error.empty())
        return std::unexpected("status " + std::to_string(result->exit_status) + ", stderr " + result->standard_error);
    return result->standard_output;
}

// The one printer that printer-probe lists on a scheduler of its own whose only queue is made from the fixture `ppd`.
std::expected<json, std::string> probe_only_queue(const std::string& queue, const std::string& ppd)
{
    // Each call starts a scheduler of its own, so the suite's shared queues are not seen; it goes
    // out of scope when the function returns.
    auto cupsd = PrivateCupsd::start();
    if (!cupsd)
        return std::unexpected(cupsd.error());
    if (auto added = (*cupsd)->add_queue(queue, kFixtures + "/" + ppd); !added)
        return std::unexpected(added.error());
    auto text = probe(**cupsd);
    if (!text)
        return std::unexpected(text.error());
    // json::parse throws on text that is not JSON, such as the no-printers line, and exactly one
    // printer is required.
    auto printers = json::parse(*text);
    if (printers.size() != 1)
        return std::unexpected("not one printer: " + *text);
    return printers[0];
}

// This process talks to the private scheduler too, with nothing of the machine's or user's settings.
void point_this_process_at(const PrivateCupsd& cupsd)
{
    // Applies the variables the child processes get: "NAME=value" is set, overwriting any existing
    // value, and a bare NAME is unset.
    for (const std::string& entry : cupsd.client_environment()) {
        const auto equals = entry.find('=');
        if (equals == std::string::npos)
            ::unsetenv(entry.c_str());
        else
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

class ProbeAgainstCupsd : public ::testing::Test {
protected:
    // One scheduler serves the whole suite; failures are collected in s_error instead of asserted
    // here, so that SetUp reports them in every test.
    static void SetUpTestSuite()
    {
        auto started = PrivateCupsd::start();
        if (!started) {
            s_error = started.error();
            return;
        }
        s_cupsd = std::move(*started);
        // Every step runs while the array is built, in this order, before any outcome is checked;
        // the default is set only after the Office queue exists, and Raw gets no PPD.
        const std::pair<std::string, std::expected<void, std::string>> steps[] = {
            { "Label", s_cupsd->add_queue("Label", kFixtures + "/label.ppd", "Shipping labels") },
            { "Office", s_cupsd->add_queue("Office", kFixtures + "/office.ppd", "Office \"2nd floor\" \\ printer") },
            { "NoDescription", s_cupsd->add_queue("NoDescription", kFixtures + "/office.ppd") },
            { kOddName, s_cupsd->add_queue(kOddName, kFixtures + "/odd.ppd", kOddDescription) },
            { "Raw", s_cupsd->add_queue("Raw", std::nullopt) },
            { "default", s_cupsd->set_default("Office") },
        };
        for (const auto& [what, outcome] : steps)
            if (!outcome)
                s_error += what + ": " + outcome.error() + "\n";
        // Later tests also call the print library in this process, so it has to reach the same
        // scheduler as printer-probe.
        point_this_process_at(*s_cupsd);
    }

    static void TearDownTestSuite() { s_cupsd.reset(); }

    // Every test fails at once if the scheduler did not start or any queue step failed.
    void SetUp() override { ASSERT_TRUE(s_cupsd && s_error.empty()) << s_error; }

    // A failed probe records a non-fatal failure and yields a null json, over which the tests'
    // loops find nothing.
    static json listing()
    {
        auto text = probe(*s_cupsd);
        EXPECT_TRUE(text) << text.error();
        return text ? json::parse(*text) : json();
    }

    // Shared by every test in the suite and released in TearDownTestSuite.
    static inline std::unique_ptr<PrivateCupsd> s_cupsd;
    static inline std::string s_error;
};

}

TEST_F(ProbeAgainstCupsd, ListsEveryQueueInTheSchedulersOrder)
{
    const json doc = listing();
    std::vector<std::string> names;
    for (const auto& printer : doc) {
        EXPECT_EQ(printer.size(), 3u);
        names.push_back(printer.at("name"));
    }
    // The same queues, in the same order, as the scheduler's own client reports.
    auto lpstat = s_cupsd->run_client({ "/usr/bin/lpstat", "-e" });
    ASSERT_TRUE(lpstat) << lpstat.error();
    std::vector<std::string> expected;
    std::istringstream lines(*lpstat);
    // lpstat -e prints one queue name per line, in the scheduler's order.
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    EXPECT_EQ(names, expected);
    // Also pins the exact set of queues, in case probe and lpstat agree on a wrong list.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Label", "Office", "NoDescription", kOddName, "Raw"));
}

TEST_F(ProbeAgainstCupsd, OnlyTheDefaultQueueIsDefault)
{
    // Office is the only queue made default in SetUpTestSuite.
    for (const auto& printer : listing())
        EXPECT_EQ(printer.at("isDefault"), printer.at("name") == "Office") << printer.at("name");
}

TEST_F(ProbeAgainstCupsd, EverySizeOfEveryQueue)
{
    std::map<std::string, std::vector<Size>> by_name;
    for (const auto& printer : listing())
        by_name[printer.at("name")] = sizes_of(printer);

    // Office and NoDescription are made from the same PPD, so they share one expected list.
    const std::vector<Size> office = {
        { "na_letter_8.5x11in (Letter)", 8.5, 11.0 },
        { "iso_a4_210x297mm (A4)", 595.0 / 72.0, 842.0 / 72.0 },
        { "na_legal_8.5x14in (Legal)", 8.5, 14.0 },
    };
    // Custom label sizes have no PWG name of their own; the variable "Custom" size is no paper.
    EXPECT_EQ(by_name["Label"],
        (std::vector<Size> {
            { "custom_w288h432_4x6in (w288h432)", 4.0, 6.0 },
            { "custom_w162h90_2.25x1.25in (w162h90)", 2.25, 1.25 },
            { "custom_w144h72_2x1in (w144h72)", 2.0, 1.0 },
        }));
    EXPECT_EQ(by_name["Office"], office);
    EXPECT_EQ(by_name["NoDescription"], office);
    // A size without dimensions is left out; the backslash survives.
    EXPECT_EQ(by_name[kOddName],
        (std::vector<Size> {
            { "custom_back-slash_70.56x105.83mm (Back\\slash)", 200.0 / 72.0, 300.0 / 72.0 },
            { "custom_noarea_105.83x141.11mm (NoArea)", 300.0 / 72.0, 400.0 / 72.0 },
        }));
    // Raw has no PPD, so it lists no papers.
    EXPECT_EQ(by_name["Raw"], std::vector<Size> {});
}

TEST_F(ProbeAgainstCupsd, ExtraArgumentsListTheSame)
{
    // Extra arguments after get-printers must not change the listing.
    auto alone = probe(*s_cupsd);
    auto more = probe(*s_cupsd, { "get-printers", "--all", "x" });
    ASSERT_TRUE(alone && more);
    EXPECT_EQ(json::parse(*alone), json::parse(*more));
}

TEST_F(ProbeAgainstCupsd, RecordsCarryTheQueueAttributes)
{
    // Reads the queues in-process through the library, which reaches the scheduler because of
    // point_this_process_at; records are keyed by printer ID, with "?" for a missing one.
    const PrinterList list = VelmarMacCorePrintApiHelper::getPrinterList();
    ASSERT_EQ(list.status, pc::kPMNoError);
    ASSERT_TRUE(list.printers);
    std::map<std::string, PMPrinterInfo> by_id;
    for (const auto& printer : *list.printers) {
        PMPrinterInfo info = VelmarMacCorePrintApiHelper::makePrinterInfo(printer);
        by_id.emplace(info.printerID.value_or("?"), std::move(info));
    }
    // Two records with the same ID, or two without one, would leave fewer than five entries.
    ASSERT_EQ(by_id.size(), 5u);
    EXPECT_THAT(*list.names, ::testing::Contains("Office \"2nd floor\" \\ printer"));

    const PMPrinterInfo& office = by_id.at("Office");
    // printerName is the description given to add_queue; a queue made without one falls back to
    // its ID, as NoDescription shows below.
    EXPECT_EQ(office.printerName, "Office \"2nd floor\" \\ printer");
    EXPECT_EQ(office.model, "Bravik Test Office Laser");
    EXPECT_EQ(office.printerState, pc::kPMPrinterIdle);
    EXPECT_EQ(office.isDefaultPrinter, true);
    EXPECT_EQ(office.isFavoritePrinter, true);
    EXPECT_EQ(office.isRemote, false);
    EXPECT_EQ(office.isPostscriptCapable, true);
    EXPECT_EQ(office.osType, "S"); // 'CUPS'
    EXPECT_EQ(office.resolutionList, (std::vector<PMResolution> { { 300, 300 }, { 600, 600 }, { 600, 1200 } }));
    EXPECT_THAT(*office.mimeTypes, ::testing::Contains("application/pdf"));
    ASSERT_EQ(office.paperList->size(), 3u);
    const PMPaperInfo& letter = office.paperList->front();
    EXPECT_EQ(letter.paperMargins, (PMRect { .top = 36, .left = 18, .bottom = 36, .right = 18 }));
    // Each paper records the ID of the printer it belongs to.
    EXPECT_EQ(letter.printerIDCFString, "Office");

    EXPECT_EQ(by_id.at("NoDescription").printerName, "NoDescription");
    EXPECT_EQ(by_id.at(kOddName).printerName, kOddDescription);
    EXPECT_EQ(by_id.at("Label").isPostscriptCapable, false);
    EXPECT_EQ(by_id.at("Label").resolutionList, (std::vector<PMResolution> { { 203, 203 }, { 300, 300 } }));
    EXPECT_EQ(by_id.at("Raw").osType, " "); // 'IPP ': no PPD
    EXPECT_EQ(by_id.at("Raw").paperList, std::vector<PMPaperInfo> {});
}

TEST_F(ProbeAgainstCupsd, PrinterFromIdFindsInstalledQueuesOnly)
{
    // A printer can be made only from an exact installed ID, the odd name included; unknown and
    // empty IDs give a false handle.
    pc::PMPrinter office = pc::PMPrinterCreateFromPrinterID("Office");
    ASSERT_TRUE(office);
    EXPECT_EQ(pc::PMPrinterGetID(office), "Office");
    EXPECT_EQ(pc::PMPrinterIsDefault(office), 1);
    EXPECT_TRUE(pc::PMPrinterCreateFromPrinterID(kOddName));
    EXPECT_FALSE(pc::PMPrinterCreateFromPrinterID("NoSuchQueue"));
    EXPECT_FALSE(pc::PMPrinterCreateFromPrinterID(""));
}

TEST_F(ProbeAgainstCupsd, PrinterExistsForAnInstalledQueueOnly)
{
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::printerExists("Office"));
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::printerExists("Raw"));
    EXPECT_TRUE(VelmarMacCorePrintApiHelper::printerExists(kOddName));
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::printerExists("NoSuchQueue"));
    // A name with an instance suffix does not count as the queue itself.
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::printerExists("Office/instance"));
}

TEST(ProbeAgainstCupsdLifetime, EmptySchedulerGivesEmptyArrayThenStoppedGivesNoPrinters)
{
    // This test starts its own scheduler because it stops it; both an empty scheduler ([]) and a
    // stopped one (plain-text line) must still exit with 0, since probe() rejects any other
    // status.
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    auto empty = probe(**cupsd);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(json::parse(*empty), json::array());
    EXPECT_TRUE(empty->ends_with("\n"));

    ASSERT_TRUE((*cupsd)->add_queue("Label", kFixtures + "/label.ppd"));
    auto one = probe(**cupsd);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(json::parse(*one).size(), 1u);

    (*cupsd)->stop();
    auto stopped = probe(**cupsd);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, "No printers available\n");
}

// A PPD shaped like packaged driver PPDs: every paper gets an ID of its own that states its own size, and inches
// are the PPD's points / 72 exactly, not libcups' single-precision copy of them.
TEST(ProbeAgainstCupsdDriverShapes, PaperIdsAreUniqueAndStateThePapersOwnSize)
{
    // Several papers share a size but keep IDs of their own; A4's 595.28 x 841.89 points give
    // inches that are not whole, compared exactly.
    auto printer = probe_only_queue("Photo", "photo.ppd");
    ASSERT_TRUE(printer) << printer.error();
    EXPECT_EQ(sizes_of(*printer),
        (std::vector<Size> {
            { "na_letter_8.5x11in (Letter)", 8.5, 11.0 },
            { "custom_letter-fullbleed_8.5x11in (Letter.Fullbleed)", 8.5, 11.0 },
            { "iso_a4_210x297mm (A4)", 595.28 / 72, 841.89 / 72 },
            { "oe_5x13in_5x13in (5x13)", 5.0, 13.0 },
            { "custom_5x13-fullbleed_5x13in (5x13.Fullbleed)", 5.0, 13.0 },
            { "custom_8x10-fb_207.79x257.88mm (8x10.FB)", 589.0 / 72, 731.0 / 72 },
            { "custom_b5_176.74x250.12mm (B5)", 501.0 / 72, 709.0 / 72 },
            { "custom_postcard_104.31x153.08mm (Postcard)", 295.68 / 72, 433.92 / 72 },
            { "custom_photo-69x95mm_69x95mm (Photo_69x95mm)", 195.59 / 72, 269.29 / 72 },
            { "custom_photo-69x95mm-2_69x95mm (Photo-69x95mm)", 195.59 / 72, 269.29 / 72 },
        }));
    // The figure the single-precision copy would give instead.
    EXPECT_NE(295.68 / 72, double(295.68f) / 72);
}

// The PPD that lpadmin -m everywhere writes for a label printer without margins has ".Borderless" sizes only: with
// no plain paper beside them, they are the papers that the standard names mean.
TEST(ProbeAgainstCupsdDriverShapes, BorderlessOnlySizesGetTheStandardIdsOfTheirSizes)
{
    // Sizes are compared exactly, so the expected inches carry the PPD's point figures at their
    // full written precision before dividing by 72.
    auto printer = probe_only_queue("DriverlessLabel", "driverless_label.ppd");
    ASSERT_TRUE(printer) << printer.error();
    EXPECT_EQ(sizes_of(*printer),
        (std::vector<Size> {
            { "om_small-photo_100x150mm (100x150mm.Borderless)", 283.464566929134 / 72, 425.196850393701 / 72 },
            { "na_index-4x6_4x6in (4x6.Borderless)", 4.0, 6.0 },
            { "om_62x29mm_62x29mm (62x29mm.Borderless)", 175.748031496063 / 72, 82.204724409449 / 72 },
        }));
}
