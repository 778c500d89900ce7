// The program's print dialogs are GTK's: GtkPageSetupUnixDialog for the page layout, GtkPrintUnixDialog for the
// print panel. Runs on the GTK main thread (dialogs nest their own loop); without a display a dialog cannot open
// and is answered as cancelled.
#include "platform/log/log.hpp"
#include "platform/printui/gtk/gtk_mapping.hpp"

#include <cstring>

namespace platform::printui {

namespace {

constexpr platform::log::Target LOG { "platform::printui" };

bool gtk_ready()
{
    // Initialisation is tried before every dialog. It fails without a display, and each dialog
    // then answers cancelled.
    if (gtk_init_check(nullptr, nullptr))
        return true;
    LOG.error("print dialog not shown: no display");
    return false;
}

// GTK's print dialog always offers page ranges; a panel without them hides those controls by their builder names.
void hide_page_range(GtkWidget* widget, gpointer)
{
    // The walk recurses into every container's children, internal ones included, matching the two
    // controls by their builder names.
    const char* name = gtk_buildable_get_name(GTK_BUILDABLE(widget));
    if (name && (std::strcmp(name, "page_range_radio") == 0 || std::strcmp(name, "page_range_entry") == 0)) {
        // no_show_all keeps a later show-all on the dialog from showing the controls again.
        gtk_widget_set_no_show_all(widget, TRUE);
        gtk_widget_hide(widget);
    }
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), hide_page_range, nullptr);
}

std::optional<std::string> printer_of(GtkPrintSettings* settings)
{
    const char* name = settings ? gtk_print_settings_get_printer(settings) : nullptr;
    // An empty printer name counts as no printer.
    return name && *name ? std::optional<std::string>(name) : std::nullopt;
}

class GtkModalRunner final : public ModalRunner {
public:
    ModalResponse run_page_layout(PrintInfo& info) override
    {
        if (!gtk_ready())
            return NSModalResponseCancel;
        const PrintInfoAttributes shown = info.attributes();
        GtkWidget* dialog = gtk_page_setup_unix_dialog_new("Page Setup", nullptr);
        auto* layout = GTK_PAGE_SETUP_UNIX_DIALOG(dialog);
        // The GObjectPtr temporaries drop their reference at the end of each statement.
        gtk_page_setup_unix_dialog_set_page_setup(layout, gtk::page_setup_for(shown).get());
        gtk_page_setup_unix_dialog_set_print_settings(layout, gtk::print_settings_for(shown).get());
        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response == GTK_RESPONSE_OK) {
            // These settings are borrowed from the dialog and are not unreferenced here, unlike
            // the print panel's settings below, which are owned by a GObjectPtr.
            GtkPrintSettings* settings = gtk_page_setup_unix_dialog_get_print_settings(layout);
            info.apply(gtk::chosen_attributes(
                shown, gtk_page_setup_unix_dialog_get_page_setup(layout), nullptr, printer_of(settings)));
        }
        // The dialog is destroyed only after its page setup and settings have been read.
        gtk_widget_destroy(dialog);
        // Every response other than OK, a closed window included, is reported as cancelled.
        return response == GTK_RESPONSE_OK ? NSModalResponseOK : NSModalResponseCancel;
    }

    ModalResponse run_print_panel(const PrintPanel& panel, PrintInfo& info) override
    {
        if (!gtk_ready())
            return NSModalResponseCancel;
        const PrintInfoAttributes shown = info.attributes();
        GtkWidget* dialog = gtk_print_unix_dialog_new("Print", nullptr);
        auto* print = GTK_PRINT_UNIX_DIALOG(dialog);
        gtk_print_unix_dialog_set_settings(print, gtk::print_settings_for(shown).get());
        gtk_print_unix_dialog_set_page_setup(print, gtk::page_setup_for(shown).get());
        const gtk::PanelCapabilities capabilities = gtk::panel_capabilities(panel.options());
        gtk_print_unix_dialog_set_manual_capabilities(print, capabilities.capabilities);
        gtk_print_unix_dialog_set_embed_page_setup(print, capabilities.embed_page_setup);
        if (!capabilities.page_range)
            hide_page_range(dialog, nullptr);
        if (!panel.defaultButtonTitle().empty())
            if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
                button && GTK_IS_BUTTON(button))
                gtk_button_set_label(GTK_BUTTON(button), panel.defaultButtonTitle().c_str());

        const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
        if (response == GTK_RESPONSE_OK) {
            gtk::GObjectPtr<GtkPrintSettings> settings(gtk_print_unix_dialog_get_settings(print));
            GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(print);
            // The selected printer's name is preferred; without a selection, the printer named in
            // the dialog's settings is used.
            std::optional<std::string> printer_id
                = printer ? std::optional<std::string>(gtk_printer_get_name(printer)) : printer_of(settings.get());
            info.apply(gtk::chosen_attributes(
                shown, gtk_print_unix_dialog_get_page_setup(print), settings.get(), std::move(printer_id)));
        }
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_OK ? NSModalResponseOK : NSModalResponseCancel;
    }
};

}

ModalRunner& modal_runner()
{
    // One runner per program, made on the first call.
    static GtkModalRunner runner;
    return runner;
}

}
