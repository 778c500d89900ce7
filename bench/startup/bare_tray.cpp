// The yardstick of bench_startup: a bare GTK 3 + Ayatana AppIndicator program with a three-item menu and nothing
// else, exported on the session bus as "/org/ayatana/NotificationItem/bph_bare_tray". Runs until killed.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    GtkWidget* menu = gtk_menu_new();
    for (const char* text : { "Status", "Open", "Quit" }) {
        GtkWidget* item = gtk_menu_item_new_with_label(text);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    AppIndicator* indicator
        = app_indicator_new("bph-bare-tray", "bph-bare-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    gtk_main();
    return 0;
}
