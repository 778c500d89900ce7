// See gtk_mapping.hpp.
#include "platform/printui/gtk/gtk_mapping.hpp"

#include <cmath>

namespace platform::printui::gtk {

namespace pc = platform::printcore;

namespace {

// A GtkPaperSize is freed with gtk_paper_size_free, not unreferenced, so it needs its own deleter
// beside GObjectUnref.
struct PaperSizeFree {
    void operator()(GtkPaperSize* size) const noexcept { gtk_paper_size_free(size); }
};
using PaperSizePtr = std::unique_ptr<GtkPaperSize, PaperSizeFree>;

GtkPageOrientation gtk_orientation(pc::PMOrientation orientation)
{
    // Any value outside the three named orientations, kPMPortrait included, becomes portrait. The
    // four known values survive a round trip through pm_orientation unchanged.
    switch (orientation) {
    case pc::kPMLandscape:
        return GTK_PAGE_ORIENTATION_LANDSCAPE;
    case pc::kPMReversePortrait:
        return GTK_PAGE_ORIENTATION_REVERSE_PORTRAIT;
    case pc::kPMReverseLandscape:
        return GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE;
    default:
        return GTK_PAGE_ORIENTATION_PORTRAIT;
    }
}

pc::PMOrientation pm_orientation(GtkPageOrientation orientation)
{
    switch (orientation) {
    case GTK_PAGE_ORIENTATION_LANDSCAPE:
        return pc::kPMLandscape;
    case GTK_PAGE_ORIENTATION_REVERSE_PORTRAIT:
        return pc::kPMReversePortrait;
    case GTK_PAGE_ORIENTATION_REVERSE_LANDSCAPE:
        return pc::kPMReverseLandscape;
    default:
        return pc::kPMPortrait;
    }
}

// Long-edge binding is GTK's horizontal duplex.
GtkPrintDuplex gtk_duplex(pc::PMDuplexMode duplex)
{
    // kPMDuplexNone and any unknown mode both become simplex.
    switch (duplex) {
    case pc::kPMDuplexNoTumble:
        return GTK_PRINT_DUPLEX_HORIZONTAL;
    case pc::kPMDuplexTumble:
        return GTK_PRINT_DUPLEX_VERTICAL;
    default:
        return GTK_PRINT_DUPLEX_SIMPLEX;
    }
}

pc::PMDuplexMode pm_duplex(GtkPrintDuplex duplex)
{
    switch (duplex) {
    case GTK_PRINT_DUPLEX_HORIZONTAL:
        return pc::kPMDuplexNoTumble;
    case GTK_PRINT_DUPLEX_VERTICAL:
        return pc::kPMDuplexTumble;
    default:
        return pc::kPMDuplexNone;
    }
}

PaperSizePtr paper_size_for(const pc::Paper& paper)
{
    // With a PPD name, GTK gets a named PPD size, with that name as both its name and its display
    // name. Otherwise it gets a custom size in points, named by the paper's ID or "custom".
    if (paper.ppd_name)
        return PaperSizePtr(
            gtk_paper_size_new_from_ppd(paper.ppd_name->c_str(), paper.ppd_name->c_str(), paper.width, paper.height));
    const std::string name = paper.id.value_or("custom");
    return PaperSizePtr(
        gtk_paper_size_new_custom(name.c_str(), name.c_str(), paper.width, paper.height, GTK_UNIT_POINTS));
}

bool close(double a, double b)
{
    // A half-point tolerance absorbs rounding between GTK's sizes and ours. For example, A4 at
    // 595.28 points still matches a size GTK reports as 595.
    return std::fabs(a - b) < 0.5;
}

pc::PMPaperMargins margins_of(GtkPageSetup* setup)
{
    return { gtk_page_setup_get_top_margin(setup, GTK_UNIT_POINTS),
        gtk_page_setup_get_left_margin(setup, GTK_UNIT_POINTS),
        gtk_page_setup_get_bottom_margin(setup, GTK_UNIT_POINTS),
        gtk_page_setup_get_right_margin(setup, GTK_UNIT_POINTS) };
}

// The order is: the shown paper if size and printer both still match, then the printer's paper of
// the same PPD name and size, then its first paper of that size, then a new custom paper. If the
// custom paper cannot be made, the shown paper is kept.
pc::PMPaper chosen_paper(
    const PrintInfoAttributes& shown, GtkPageSetup* setup, const std::optional<std::string>& printer_id)
{
    GtkPaperSize* size = gtk_page_setup_get_paper_size(setup);
    const double width = gtk_paper_size_get_width(size, GTK_UNIT_POINTS);
    const double height = gtk_paper_size_get_height(size, GTK_UNIT_POINTS);
    const char* ppd_name = gtk_paper_size_get_ppd_name(size);

    const auto same_size
        = [&](const pc::PMPaper& paper) { return paper && close(paper->width, width) && close(paper->height, height); };
    // Two empty printer IDs compare equal, so a shown paper of no printer stays when no printer is
    // chosen.
    if (same_size(shown.paper) && shown.paper->printer_id == printer_id)
        return shown.paper;

    pc::PMPrinter printer = printer_id ? pc::PMPrinterCreateFromPrinterID(*printer_id) : nullptr;
    std::optional<std::vector<pc::PMPaper>> papers;
    // A failed paper list is ignored: `papers` stays empty and the search goes straight to a
    // custom paper.
    if (printer)
        (void)pc::PMPrinterGetPaperList(printer, papers);
    if (papers) {
        // The printer's paper of that PPD name, else the first of that size.
        for (const pc::PMPaper& paper : *papers)
            if (ppd_name && paper && paper->ppd_name == ppd_name && same_size(paper))
                return paper;
        for (const pc::PMPaper& paper : *papers)
            if (same_size(paper))
                return paper;
    }
    pc::PMPaper custom;
    const char* name = gtk_paper_size_get_name(size);
    const char* display = ppd_name ? ppd_name : gtk_paper_size_get_display_name(size);
    // With no printer, the custom paper has no printer ID. A zero or negative GTK size is refused
    // here, which keeps the shown paper.
    if (pc::PMPaperCreateCustom(
            printer, name ? name : "custom", display ? display : "", width, height, margins_of(setup), custom)
        != pc::kPMNoError)
        return shown.paper;
    return custom;
}

}

GObjectPtr<GtkPageSetup> page_setup_for(const PrintInfoAttributes& attributes)
{
    GObjectPtr<GtkPageSetup> setup(gtk_page_setup_new());
    // A paper of zero size is not passed on, so GTK keeps its own default paper and margins.
    if (attributes.paper && attributes.paper->width > 0 && attributes.paper->height > 0) {
        const pc::Paper& paper = *attributes.paper;
        PaperSizePtr size = paper_size_for(paper);
        gtk_page_setup_set_paper_size(setup.get(), size.get());
        gtk_page_setup_set_top_margin(setup.get(), paper.margins.top, GTK_UNIT_POINTS);
        gtk_page_setup_set_left_margin(setup.get(), paper.margins.left, GTK_UNIT_POINTS);
        gtk_page_setup_set_bottom_margin(setup.get(), paper.margins.bottom, GTK_UNIT_POINTS);
        gtk_page_setup_set_right_margin(setup.get(), paper.margins.right, GTK_UNIT_POINTS);
    }
    gtk_page_setup_set_orientation(setup.get(), gtk_orientation(attributes.orientation));
    return setup;
}

GObjectPtr<GtkPrintSettings> print_settings_for(const PrintInfoAttributes& attributes)
{
    GObjectPtr<GtkPrintSettings> settings(gtk_print_settings_new());
    GtkPrintSettings* s = settings.get();
    if (attributes.printer_id)
        gtk_print_settings_set_printer(s, attributes.printer_id->c_str());
    // Copies are capped to gint's range: kPMPrintAllPages-sized counts such as 0xFFFFFFFF become
    // G_MAXINT, 2147483647.
    gtk_print_settings_set_n_copies(s, static_cast<gint>(std::min<pc::UInt32>(attributes.copies, G_MAXINT)));
    gtk_print_settings_set_collate(s, attributes.collate);
    gtk_print_settings_set_scale(s, attributes.scale);
    gtk_print_settings_set_duplex(s, gtk_duplex(attributes.duplex));
    gtk_print_settings_set_orientation(s, gtk_orientation(attributes.orientation));
    // The temporary paper size is freed at the end of this statement, after the call has used it.
    if (attributes.paper && attributes.paper->width > 0 && attributes.paper->height > 0)
        gtk_print_settings_set_paper_size(s, paper_size_for(*attributes.paper).get());
    return settings;
}

PanelCapabilities panel_capabilities(NSPrintPanelOptions options)
{
    int capabilities = 0;
    // Showing copies also enables collation. Either the paper-size or the orientation option is
    // enough to embed the page-setup controls.
    if (options & NSPrintPanelShowsCopies)
        capabilities |= GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE;
    if (options & NSPrintPanelShowsScaling)
        capabilities |= GTK_PRINT_CAPABILITY_SCALE;
    return { static_cast<GtkPrintCapabilities>(capabilities),
        (options & (NSPrintPanelShowsPaperSize | NSPrintPanelShowsOrientation)) != 0,
        (options & NSPrintPanelShowsPageRange) != 0 };
}

PrintInfoAttributes chosen_attributes(const PrintInfoAttributes& shown, GtkPageSetup* setup, GtkPrintSettings* settings,
    std::optional<std::string> printer_id)
{
    // Fields that no dialog sets keep their shown values. The printer ID is always replaced, even
    // by none.
    PrintInfoAttributes chosen = shown;
    chosen.printer_id = std::move(printer_id);
    if (setup) {
        chosen.paper = chosen_paper(shown, setup, chosen.printer_id);
        chosen.orientation = pm_orientation(gtk_page_setup_get_orientation(setup));
    }
    if (settings) {
        // A copy count below 1 from GTK becomes 1, so 0 answers 1.
        chosen.copies = static_cast<pc::UInt32>(std::max(1, gtk_print_settings_get_n_copies(settings)));
        chosen.collate = gtk_print_settings_get_collate(settings);
        chosen.scale = gtk_print_settings_get_scale(settings);
        chosen.duplex = pm_duplex(gtk_print_settings_get_duplex(settings));
    }
    return chosen;
}

}
