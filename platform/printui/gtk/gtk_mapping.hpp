// Between the print-info attributes and GTK's print objects (GtkPageSetup, GtkPrintSettings), and from print panel
// options to what GTK's print dialog shows. Needs no display.
//
// Model: pure functions on the calling thread; the GObjects made here are owned by the returned pointers.
#pragma once

#include "platform/printui/print_info.hpp"

#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>

#include <memory>

namespace platform::printui::gtk {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template<typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

[[nodiscard]] GObjectPtr<GtkPageSetup> page_setup_for(const PrintInfoAttributes& attributes);
[[nodiscard]] GObjectPtr<GtkPrintSettings> print_settings_for(const PrintInfoAttributes& attributes);

struct PanelCapabilities {
    GtkPrintCapabilities capabilities;
    bool embed_page_setup; // paper size and orientation controls in the panel
    bool page_range;
};
[[nodiscard]] PanelCapabilities panel_capabilities(NSPrintPanelOptions options);

// What the user chose in a dialog that showed `shown`. `settings` is null for the page-layout dialog, which
// changes only the paper and the orientation. A paper the chosen printer has is taken from the printer, so that
// its ID and margins are the printer's own; another becomes a custom paper.
[[nodiscard]] PrintInfoAttributes chosen_attributes(const PrintInfoAttributes& shown, GtkPageSetup* setup,
    GtkPrintSettings* settings, std::optional<std::string> printer_id);

}
