// Between the print-info attributes and GTK's print objects; no display needed.
#include "platform/printcore/fake/fake_printcore.hpp"
#include "platform/printui/gtk/gtk_mapping.hpp"

#include <gtest/gtest.h>

using namespace platform::printui;
using namespace platform::printui::gtk;
namespace pc = platform::printcore;
namespace fake = platform::printcore::fake;

namespace {

// Landscape Letter for the printer Office, with unequal margins (top 36, left 18, bottom 30, right
// 20) and scale, copies, collate and duplex all off their defaults, so that each field can be seen
// to pass through.
PrintInfoAttributes letter_attributes()
{
    PrintInfoAttributes a;
    a.printer_id = "Office";
    a.paper = fake::make_paper("na_letter_8.5x11in", "Letter", 612, 792, "Office", { 36, 18, 30, 20 });
    a.orientation = pc::kPMLandscape;
    a.scale = 72.0;
    a.copies = 3;
    a.collate = false;
    a.duplex = pc::kPMDuplexNoTumble;
    return a;
}

// The fake server is shared, so it is reset before and after each test, and printers pushed by one
// test never reach another.
class Mapping : public ::testing::Test {
protected:
    void SetUp() override { fake::local_fake_server().reset(); }
    void TearDown() override { fake::local_fake_server().reset(); }
};

}

// The GTK size keeps the PPD name Letter and its points, the margins pass through in points,
// kPMDuplexNoTumble becomes GTK_PRINT_DUPLEX_HORIZONTAL, and the scale stays 72.
TEST_F(Mapping, AttributesBecomeGtkObjects)
{
    const PrintInfoAttributes a = letter_attributes();
    const auto setup = page_setup_for(a);
    GtkPaperSize* size = gtk_page_setup_get_paper_size(setup.get());
    EXPECT_NEAR(gtk_paper_size_get_width(size, GTK_UNIT_POINTS), 612, 0.01);
    EXPECT_NEAR(gtk_paper_size_get_height(size, GTK_UNIT_POINTS), 792, 0.01);
    EXPECT_STREQ(gtk_paper_size_get_ppd_name(size), "Letter");
    EXPECT_DOUBLE_EQ(gtk_page_setup_get_top_margin(setup.get(), GTK_UNIT_POINTS), 36);
    EXPECT_DOUBLE_EQ(gtk_page_setup_get_right_margin(setup.get(), GTK_UNIT_POINTS), 20);
    EXPECT_EQ(gtk_page_setup_get_orientation(setup.get()), GTK_PAGE_ORIENTATION_LANDSCAPE);

    const auto settings = print_settings_for(a);
    EXPECT_STREQ(gtk_print_settings_get_printer(settings.get()), "Office");
    EXPECT_EQ(gtk_print_settings_get_n_copies(settings.get()), 3);
    EXPECT_FALSE(gtk_print_settings_get_collate(settings.get()));
    EXPECT_DOUBLE_EQ(gtk_print_settings_get_scale(settings.get()), 72.0);
    EXPECT_EQ(gtk_print_settings_get_duplex(settings.get()), GTK_PRINT_DUPLEX_HORIZONTAL);
}

// For each of the four orientations, GTK objects built from the attributes and read straight back
// give the shown values, and the paper comes back as the same object rather than one rebuilt from
// GTK's size.
TEST_F(Mapping, UnchangedDialogGivesBackWhatItShowed)
{
    for (pc::PMOrientation orientation :
        { pc::kPMPortrait, pc::kPMLandscape, pc::kPMReversePortrait, pc::kPMReverseLandscape }) {
        PrintInfoAttributes shown = letter_attributes();
        shown.orientation = orientation;
        const auto setup = page_setup_for(shown);
        const auto settings = print_settings_for(shown);
        const PrintInfoAttributes chosen = chosen_attributes(shown, setup.get(), settings.get(), shown.printer_id);
        EXPECT_EQ(chosen.orientation, orientation);
        EXPECT_EQ(chosen.paper, shown.paper); // the very same paper
        EXPECT_EQ(chosen.copies, 3u);
        EXPECT_FALSE(chosen.collate);
        EXPECT_EQ(chosen.scale, 72.0);
        EXPECT_EQ(chosen.duplex, pc::kPMDuplexNoTumble);
        EXPECT_EQ(chosen.printer_id, "Office");
    }
}

// With null settings only the page setup is read; copies and scale come from the shown attributes.
TEST_F(Mapping, PageLayoutChangesOnlyPaperAndOrientation)
{
    const PrintInfoAttributes shown = letter_attributes();
    const auto setup = page_setup_for(shown);
    gtk_page_setup_set_orientation(setup.get(), GTK_PAGE_ORIENTATION_PORTRAIT);
    const PrintInfoAttributes chosen = chosen_attributes(shown, setup.get(), nullptr, shown.printer_id);
    EXPECT_EQ(chosen.orientation, pc::kPMPortrait);
    EXPECT_EQ(chosen.copies, shown.copies);
    EXPECT_EQ(chosen.scale, shown.scale);
}

// Office is given one paper, A5. A GTK size made from the A5 PPD name and its points comes back as
// that very PMPaper. A size the printer lacks becomes a new paper named by GTK's name, tied to the
// printer ID passed in, with GTK's size and the margin set on the setup.
TEST_F(Mapping, ChosenPaperIsThePrintersOwnOrACustomOne)
{
    auto office = fake::make_printer("Office", "Office");
    const pc::PMPaper a5 = fake::make_paper("iso_a5_148x210mm", "A5", 420, 595, "Office", { 10, 10, 10, 10 });
    office->papers_answer = std::vector<pc::PMPaper> { a5 };
    fake::local_fake_server().printers->push_back(office);

    const PrintInfoAttributes shown = letter_attributes();
    const auto setup = page_setup_for(shown);
    GtkPaperSize* a5_size = gtk_paper_size_new_from_ppd("A5", "A5", 420, 595);
    // The setter does not take ownership of the size, so the local one is freed here.
    gtk_page_setup_set_paper_size(setup.get(), a5_size);
    gtk_paper_size_free(a5_size);
    EXPECT_EQ(chosen_attributes(shown, setup.get(), nullptr, "Office").paper, a5);

    GtkPaperSize* odd = gtk_paper_size_new_custom("odd", "Odd", 100, 200, GTK_UNIT_POINTS);
    gtk_page_setup_set_paper_size(setup.get(), odd);
    gtk_paper_size_free(odd);
    gtk_page_setup_set_top_margin(setup.get(), 5, GTK_UNIT_POINTS);
    const pc::PMPaper custom = chosen_attributes(shown, setup.get(), nullptr, "Office").paper;
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->id, "odd");
    EXPECT_EQ(custom->printer_id, "Office");
    EXPECT_DOUBLE_EQ(custom->width, 100);
    EXPECT_DOUBLE_EQ(custom->height, 200);
    EXPECT_DOUBLE_EQ(custom->margins.top, 5);
}

// Each options value maps to GTK capability bits, to whether the page setup is embedded, and to
// whether a page range is offered. No options give nothing; page range alone sets only page_range,
// and orientation or paper size alone each set only embed_page_setup.
TEST_F(Mapping, PanelOptionsBecomeDialogCapabilities)
{
    struct Case {
        NSPrintPanelOptions options;
        int capabilities;
        bool embed;
        bool range;
    };
    const Case cases[] = {
        { 29, GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE, true, false },
        { 0, 0, false, false },
        { NSPrintPanelShowsPageRange, 0, false, true },
        { NSPrintPanelShowsOrientation, 0, true, false },
        { NSPrintPanelShowsPaperSize, 0, true, false },
    };
    for (const Case& c : cases) {
        const PanelCapabilities got = panel_capabilities(c.options);
        // Cast so that it compares with the plain int in each row.
        EXPECT_EQ(static_cast<int>(got.capabilities), c.capabilities) << c.options;
        EXPECT_EQ(got.embed_page_setup, c.embed) << c.options;
        EXPECT_EQ(got.page_range, c.range) << c.options;
    }
}
