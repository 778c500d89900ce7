// The print dialogs through the scripted modal runner: what each dialog opens with and what it answers.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/printcore/fake/fake_printcore.hpp"
#include "platform/printui/scripted/scripted_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace VelmarMacCorePrintLib;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;
namespace ui = platform::printui;
using ui::scripted::DialogKind;
using ui::scripted::scripted_runner;

namespace {

// Each test starts with a fake print server holding one printer, "Office", that is also the
// server's default answer and offers a single A5 paper, plus an empty scripted runner. Both
// objects are process-wide, so they are reset before and after every test; otherwise a leftover
// queued answer or printer would reach the next test.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Nothing here should store preferences; if something does, it stays in a directory of the test's own.
        char pattern[] = "/tmp/bph-dialogs.XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the path of the
        // created directory. A null result means no directory exists, and the ASSERT stops SetUp
        // before XDG_CONFIG_HOME is pointed at it.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_home = pattern;
        ::setenv("XDG_CONFIG_HOME", m_home.c_str(), 1);
        fake::local_fake_server().reset();
        scripted_runner().reset();
        m_printer = fake::make_printer("Office", "Office");
        // papers_answer is the paper list the fake printer reports; the page layout test picks its
        // front, the A5 paper.
        m_printer->papers_answer
            = std::vector<pc::PMPaper> { fake::make_paper("iso_a5_148x210mm", "A5", 420, 595, "Office") };
        fake::local_fake_server().printers->push_back(m_printer);
        // With default_answer set to this printer, the sessions behind the dialogs end up with
        // "Office" as their current printer, which the confirmed-dialog test checks.
        fake::local_fake_server().default_answer = m_printer;
    }
    void TearDown() override
    {
        fake::local_fake_server().reset();
        scripted_runner().reset();
        // Removes the temporary configuration directory along with anything a test wrote there.
        std::filesystem::remove_all(m_home);
    }

    std::filesystem::path m_home;
    std::shared_ptr<fake::FakePrinter> m_printer;
};

using Run = DialogResult (*)();
// Pairs each dialog entry point with its name, so a failure inside the loops says which dialog
// failed.
const std::pair<const char*, Run> kDialogs[] = {
    { "runPageLayout", &VelmarMacCorePrintApiHelper::runPageLayout },
    { "runPrintPanel", &VelmarMacCorePrintApiHelper::runPrintPanel },
    { "runPresetPrintPanel", &VelmarMacCorePrintApiHelper::runPresetPrintPanel },
};

}

TEST_F(Dialogs, CancelledDialogsAnswerNothing)
{
    for (const auto& [name, run] : kDialogs) {
        // The runner answers each opened dialog with the next queued answer, so one answer is
        // queued before each run.
        scripted_runner().answers.push_back({ ui::NSModalResponseCancel, {} });
        EXPECT_FALSE(run()) << name;
        // Any answer but "confirmed" is no confirmation.
        scripted_runner().answers.push_back({ 1000, {} });
        // The name is streamed into the expectation so a failure reports the dialog.
        EXPECT_FALSE(run()) << name;
    }
    // Each of the three dialogs runs twice, once for each answer: 3 × 2 = 6 recorded openings.
    EXPECT_EQ(scripted_runner().opened.size(), 6u);
}

TEST_F(Dialogs, ConfirmedDialogsAnswerTheirPrintInfosObjects)
{
    for (const auto& [name, run] : kDialogs) {
        // OK with an empty edit function confirms the dialog exactly as it opened.
        scripted_runner().answers.push_back({ ui::NSModalResponseOK, {} });
        const DialogResult result = run();
        ASSERT_TRUE(result) << name;
        EXPECT_TRUE(result->session && result->settings && result->pageFormat) << name;
        pc::PMPrinter current;
        // The session handed back still has a current printer, and it is the server's default.
        ASSERT_EQ(pc::PMSessionGetCurrentPrinter(result->session, current), pc::kPMNoError) << name;
        EXPECT_EQ(pc::PMPrinterGetID(current), "Office") << name;
    }
}

TEST_F(Dialogs, PageLayoutOpensOnANewPrintInfoAndKeepsTheChoice)
{
    // The edit function receives the attributes the dialog shows and changes them as a user would.
    // Here it chooses the printer's only paper and reverse portrait before the dialog is
    // confirmed.
    scripted_runner().answers.push_back({ ui::NSModalResponseOK, [&](ui::PrintInfoAttributes& a) {
                                             a.paper = m_printer->papers_answer->front();
                                             a.orientation = pc::kPMReversePortrait;
                                         } });
    const DialogResult result = VelmarMacCorePrintApiHelper::runPageLayout();
    ASSERT_EQ(scripted_runner().opened.size(), 1u);
    // opened records each dialog's kind and the attributes it showed when it opened, before any
    // edit was applied.
    const auto& opened = scripted_runner().opened.front();
    EXPECT_EQ(opened.kind, DialogKind::PageLayout);
    EXPECT_EQ(opened.shown.orientation, pc::kPMPortrait);
    EXPECT_EQ(opened.shown.scale, 100.0);
    EXPECT_EQ(opened.shown.printer_id, "Office");

    ASSERT_TRUE(result);
    // The edited choices have to come back through the returned page format, not just through the
    // runner's record.
    const PrintDictionary format = VelmarMacCorePrintApiHelper::pageFormatDictionary(result->pageFormat);
    EXPECT_EQ(std::get<std::uint16_t>(format.at("orientation")), pc::kPMReversePortrait);
    EXPECT_EQ(std::get<PMPaperInfo>(format.at("pmPaper")).paperName, "A5");
    EXPECT_EQ(std::get<std::string>(format.at("printerID")), "Office");
}

TEST_F(Dialogs, PrintPanelShowsSaveAndCopiesPaperOrientationScalingButNoRange)
{
    // Only the copy count is edited, so the other attributes come back as the dialog opened them.
    scripted_runner().answers.push_back({ ui::NSModalResponseOK, [](ui::PrintInfoAttributes& a) { a.copies = 5; } });
    const DialogResult result = VelmarMacCorePrintApiHelper::runPrintPanel();
    ASSERT_EQ(scripted_runner().opened.size(), 1u);
    const auto& opened = scripted_runner().opened.front();
    EXPECT_EQ(opened.kind, DialogKind::PrintPanel);
    EXPECT_EQ(opened.default_button_title, "Save");
    EXPECT_EQ(opened.options, 29u);
    // Whatever the other option bits mean, the page-range bit must be clear.
    EXPECT_EQ(opened.options & ui::NSPrintPanelShowsPageRange, 0u);
    EXPECT_EQ(opened.shown.copies, 1u);
    EXPECT_EQ(opened.shown.orientation, pc::kPMPortrait);

    ASSERT_TRUE(result);
    pc::UInt32 copies = 0;
    // The panel opened with 1 copy, so reading back 5 shows that the edit reached the returned
    // settings.
    ASSERT_EQ(pc::PMGetCopies(result->settings, copies), pc::kPMNoError);
    EXPECT_EQ(copies, 5u);
}

TEST_F(Dialogs, PresetPanelOpensLandscapeAt72PercentWithThreeCollatedCopies)
{
    // Confirmed without edits, so whatever comes back is the preset the panel opened with.
    scripted_runner().answers.push_back({ ui::NSModalResponseOK, {} });
    const DialogResult result = VelmarMacCorePrintApiHelper::runPresetPrintPanel();
    ASSERT_EQ(scripted_runner().opened.size(), 1u);
    const auto& opened = scripted_runner().opened.front();
    EXPECT_EQ(opened.kind, DialogKind::PrintPanel);
    EXPECT_EQ(opened.default_button_title, "Save");
    EXPECT_EQ(opened.options, 29u);
    EXPECT_EQ(opened.shown.orientation, pc::kPMLandscape);
    EXPECT_EQ(opened.shown.scale, 72.0);
    EXPECT_EQ(opened.shown.copies, 3u);
    EXPECT_TRUE(opened.shown.collate);

    ASSERT_TRUE(result);
    const PrintDictionary settings = VelmarMacCorePrintApiHelper::printSettingsDictionary(result->settings);
    // The preset values survive the confirm and come back both in the settings and in the page
    // format.
    EXPECT_EQ(std::get<std::int64_t>(settings.at("copies")), 3);
    EXPECT_EQ(std::get<bool>(settings.at("collate")), true);
    const PrintDictionary format = VelmarMacCorePrintApiHelper::pageFormatDictionary(result->pageFormat);
    EXPECT_EQ(std::get<double>(format.at("scale")), 72.0);
    EXPECT_EQ(std::get<std::uint16_t>(format.at("orientation")), pc::kPMLandscape);
}

TEST_F(Dialogs, PrintInfoShowsPrintCoreChangesOnlyAfterAnUpdate)
{
    // A PrintInfo keeps its own attributes apart from its PrintCore objects. A change made through
    // pm_page_format or pm_print_settings shows up only after the matching update call, and each
    // update reads only its own object: copies stay at 1 after updateFromPMPageFormat.
    const auto info = ui::PrintInfo::create();
    ASSERT_EQ(pc::PMSetScale(info->pm_page_format(), 50.0), pc::kPMNoError);
    ASSERT_EQ(pc::PMSetCopies(info->pm_print_settings(), 9, pc::kPMUnlocked), pc::kPMNoError);
    EXPECT_EQ(info->attributes().scale, 100.0);
    EXPECT_EQ(info->attributes().copies, 1u);
    info->updateFromPMPageFormat();
    EXPECT_EQ(info->attributes().scale, 50.0);
    EXPECT_EQ(info->attributes().copies, 1u);
    info->updateFromPMPrintSettings();
    EXPECT_EQ(info->attributes().copies, 9u);
}

TEST_F(Dialogs, ChoosingAPrinterTheServerDoesNotKnowLeavesTheSessionWithoutOne)
{
    scripted_runner().answers.push_back(
        { ui::NSModalResponseOK, [](ui::PrintInfoAttributes& a) { a.printer_id = "Print to File"; } });
    const DialogResult result = VelmarMacCorePrintApiHelper::runPrintPanel();
    ASSERT_TRUE(result);
    pc::PMPrinter current;
    // The returned session then has no current printer at all, rather than falling back to
    // "Office".
    EXPECT_EQ(pc::PMSessionGetCurrentPrinter(result->session, current), pc::kPMNoDefaultPrinter);
    // saveSettings passes the session's missing-printer status through unchanged.
    EXPECT_EQ(VelmarMacCorePrintApiHelper::saveSettings(result->session, result->settings, result->pageFormat, "x."),
        pc::kPMNoDefaultPrinter);
}
