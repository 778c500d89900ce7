// Takes the single-instance guard and makes a tray with an icon the way the application does, both left to find the
// runtime directory themselves, prints where each put its files and ends.
//
// Usage: runtime_dir_probe NAME (the guard's identifier and the backend's application id). Prints "socket <path>" and
// "icon <path>", one line each, and ends with status 0. Needs a display.
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/single_instance/single_instance.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    auto guard = platform::single_instance::SingleInstanceGuard::acquire(
        argv[1], [](std::vector<std::string>, std::string) {});
    if (!guard) {
        std::fprintf(stderr, "guard: %s\n", guard.error().c_str());
        return 3;
    }
    auto backend = platform::shell::gtk::make_gtk_backend({ .application_id = argv[1] });
    if (!backend) {
        std::fprintf(stderr, "backend: %s\n", backend.error().c_str());
        return 4;
    }
    auto& gtk = **backend;
    int status = 0;
    gtk.run([&] {
        platform::shell::TraySpec spec { "main", { 1, 1, { 0, 0, 0, 255 } }, platform::shell::IconIsTemplate::No, {} };
        auto made = gtk.create_tray(spec);
        auto tray = gtk.tray_export("main");
        if (!made || !tray) {
            std::fprintf(stderr, "tray: %s\n", made ? "not exported" : made.error().c_str());
            status = 5;
        } else {
            std::printf("socket %s\nicon %s\n", guard->socket_path().c_str(), tray->icon_path.c_str());
        }
        gtk.quit();
    });
    return status;
}
