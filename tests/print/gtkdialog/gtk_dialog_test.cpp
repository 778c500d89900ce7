// The print dialogs as GTK shows them, answered by a timer instead of a person.
#include "VelmarMacCorePrintLib/VelmarMacCorePrintApiHelper.hpp"

#include "platform/printcore/fake/fake_printcore.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <cstring>

using namespace VelmarMacCorePrintLib;
namespace pc = platform::printcore;

namespace {

// What the timer saw of the dialog before answering it.
struct Seen {
    // The response the timer gives. Starting at Cancel means a dialog is dismissed unconfirmed
    // unless a test sets OK.
    gint response = GTK_RESPONSE_CANCEL;
    // Counts timer firings that found no visible dialog yet.
    int ticks = 0;
    bool print_dialog = false;
    bool page_setup_dialog = false;
    std::string ok_label;
    GtkPrintCapabilities capabilities {};
    bool embeds_page_setup = false;
    // Widgets named page_range_radio or page_range_entry anywhere in the dialog's tree;
    // visible_range_controls counts the visible subset.
    int range_controls = 0;
    int visible_range_controls = 0;
    int copies = 0;
    double scale = 0;
    GtkPageOrientation orientation = GTK_PAGE_ORIENTATION_PORTRAIT;
};

// Walks the whole tree with gtk_container_forall, which also visits internal children, so controls
// inside the dialog's own built-in widgets are counted.
void count_range_controls(GtkWidget* widget, gpointer data)
{
    auto* seen = static_cast<Seen*>(data);
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (name && (std::strcmp(name, "page_range_radio") == 0 || std::strcmp(name, "page_range_entry") == 0)) {
        ++seen->range_controls;
        if (gtk_widget_get_visible(widget))
            ++seen->visible_range_controls;
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), count_range_controls, data);
}

gboolean answer_dialog(gpointer data)
{
    auto* seen = static_cast<Seen*>(data);
    // If several visible dialogs exist, the last one in the toplevel list is answered.
    GtkDialog* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialog = GTK_DIALOG(item->data);
    g_list_free(toplevels);
    // Wait for the dialog to be shown, but never for ever.
    if (!dialog)
        return ++seen->ticks < 200 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;

    // Everything the test checks is read before the response, while the dialog is still showing.
    if (GTK_IS_PRINT_UNIX_DIALOG(dialog)) {
        auto* print = GTK_PRINT_UNIX_DIALOG(dialog);
        seen->print_dialog = true;
        if (GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK); ok && GTK_IS_BUTTON(ok))
            seen->ok_label = gtk_button_get_label(GTK_BUTTON(ok));
        seen->capabilities = gtk_print_unix_dialog_get_manual_capabilities(print);
        seen->embeds_page_setup = gtk_print_unix_dialog_get_embed_page_setup(print);
        count_range_controls(GTK_WIDGET(dialog), seen);
        // gtk_print_unix_dialog_get_settings returns a new object the caller owns, hence the
        // unref. The page setup getter returns one the dialog keeps, so it is not released.
        GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(print);
        seen->copies = gtk_print_settings_get_n_copies(settings);
        seen->scale = gtk_print_settings_get_scale(settings);
        g_object_unref(settings);
        seen->orientation = gtk_page_setup_get_orientation(gtk_print_unix_dialog_get_page_setup(print));
    } else if (GTK_IS_PAGE_SETUP_UNIX_DIALOG(dialog)) {
        seen->page_setup_dialog = true;
    }
    // Answering the dialog ends its run, so the entry point under test returns.
    gtk_dialog_response(dialog, seen->response);
    // The timer stops once it has answered one dialog.
    return G_SOURCE_REMOVE;
}

class GtkDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a display GTK cannot start, and the test is skipped rather than failed.
        if (!gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "no display: run under xvfb-run";
        // Only the file printer: no print server of the machine is asked.
        g_object_set(gtk_settings_get_default(), "gtk-print-backends", "file", nullptr);
        // The fake PrintCore server is reset so the results do not depend on an earlier test.
        pc::fake::local_fake_server().reset();
    }

    // Polls every 50 ms until a dialog appears or 200 ticks pass, about 10 seconds. seen lives in
    // the test's scope for the whole run.
    static guint answer_soon(Seen& seen) { return g_timeout_add(50, answer_dialog, &seen); }
};

}

TEST_F(GtkDialogs, PrintPanelClosedByTimerAnswersNothing)
{
    Seen seen;
    answer_soon(seen);
    const DialogResult result = VelmarMacCorePrintApiHelper::runPrintPanel();
    EXPECT_FALSE(result);
    ASSERT_TRUE(seen.print_dialog) << "no print dialog was shown";
    EXPECT_EQ(seen.ok_label, "Save");
    EXPECT_EQ(
        seen.capabilities, GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE);
    EXPECT_TRUE(seen.embeds_page_setup);
    // The page range widgets exist in the dialog, but none of them is visible.
    EXPECT_EQ(seen.range_controls, 2);
    EXPECT_EQ(seen.visible_range_controls, 0);
}

TEST_F(GtkDialogs, PageLayoutClosedByTimerAnswersNothing)
{
    Seen seen;
    answer_soon(seen);
    EXPECT_FALSE(VelmarMacCorePrintApiHelper::runPageLayout());
    // Only the page setup dialog is expected; a cancelled one yields an empty result.
    EXPECT_TRUE(seen.page_setup_dialog) << "no page setup dialog was shown";
}

TEST_F(GtkDialogs, ConfirmedPresetPanelKeepsItsValuesThroughGtk)
{
    Seen seen;
    // OK this time, so the values come back from GTK into PrintCore.
    seen.response = GTK_RESPONSE_OK;
    answer_soon(seen);
    const DialogResult result = VelmarMacCorePrintApiHelper::runPresetPrintPanel();
    ASSERT_TRUE(seen.print_dialog);
    // The preset values are already present in the GTK widgets before the answer is given.
    EXPECT_EQ(seen.copies, 3);
    EXPECT_EQ(seen.scale, 72.0);
    EXPECT_EQ(seen.orientation, GTK_PAGE_ORIENTATION_LANDSCAPE);
    ASSERT_TRUE(result);
    const PrintDictionary settings = VelmarMacCorePrintApiHelper::printSettingsDictionary(result->settings);
    EXPECT_EQ(std::get<std::int64_t>(settings.at("copies")), 3);
    EXPECT_EQ(std::get<bool>(settings.at("collate")), true);
    const PrintDictionary format = VelmarMacCorePrintApiHelper::pageFormatDictionary(result->pageFormat);
    EXPECT_EQ(std::get<double>(format.at("scale")), 72.0);
    EXPECT_EQ(std::get<std::uint16_t>(format.at("orientation")), pc::kPMLandscape);
}
