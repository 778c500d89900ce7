// The yardstick of bench_startup: a bare GTK 3 + Ayatana AppIndicator program with a three-item menu and nothing
// else, exported on the session bus as "/org/ayatana/NotificationItem/bph_bare_tray". Runs until killed.
// Built a second time with BPH_BARE_TRAY_CURL: the same tray that also links libcurl, initialises it and makes one
// HTTPS attempt to a dead loopback port before its menu, as any tray that checks for updates over HTTPS at start
// must; the floor that libcurl's dependencies set under the application's figures.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <initializer_list>

#ifdef BPH_BARE_TRAY_CURL
#include <curl/curl.h>
#endif

int main(int argc, char** argv)
{
#ifdef BPH_BARE_TRAY_CURL
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* easy = curl_easy_init()) {
        curl_easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:9/");
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
    }
#endif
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
