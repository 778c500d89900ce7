// Start-up benchmark of the real application: exec to the status item answering on the session bus (its menu read
// with dbusmenu GetLayout), median of N runs; then resident memory after 2 s idle with no window open.
// Run under a display and a session bus, e.g.:
//   xvfb-run -a dbus-run-session -- build/bench/startup/bench_startup <bundle>/bin/bravik-print-helper [runs]
#include <gio/gio.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool menu_answers(GDBusConnection* bus, pid_t pid)
{
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 200, nullptr, nullptr);
    if (!names)
        return false;
    bool found = false;
    GVariantIter* iter;
    const char* name;
    g_variant_get(names, "(as)", &iter);
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':')
            continue;
        GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 200, nullptr, nullptr);
        if (!owner)
            continue;
        guint32 owner_pid = 0;
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
        if (static_cast<pid_t>(owner_pid) != pid)
            continue;
        GVariant* layout = g_dbus_connection_call_sync(bus, name, "/org/ayatana/NotificationItem/bravik_print_helper/Menu",
            "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 200, nullptr, nullptr);
        if (layout) {
            found = true;
            g_variant_unref(layout);
        }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
}

long status_kb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path to bravik-print-helper> [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        std::fprintf(stderr, "no session bus\n");
        return 2;
    }
    std::vector<double> startup_ms;
    long rss_anon = -1, rss_file = -1;
    for (int run = 0; run < runs; ++run) {
        // A fresh home whose markers say the first run is done, so no window opens.
        char home_template[] = "/tmp/bph-bench-home-XXXXXX";
        std::string home = mkdtemp(home_template);
        auto config = std::filesystem::path(home) / ".config/com.velmarsystems.bravik-print-helper";
        std::filesystem::create_directories(config);
        std::ofstream(config / "autolaunch.prefs");
        std::ofstream(config / "bravik.prefs");
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
        // Update checks go to a loopback port where nothing listens, never to the real download server.
        setenv("DerozOzaze__UpdateEndpointUri", "https://127.0.0.1:9/Download/DerozOzaze/update.json", 1);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* child_argv[] = { argv[1], nullptr };
        pid_t pid;
        auto start = Clock::now();
        if (posix_spawn(&pid, argv[1], &actions, nullptr, child_argv, environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", argv[1]);
            return 1;
        }
        posix_spawn_file_actions_destroy(&actions);
        bool ready = false;
        while (!ready && Clock::now() - start < std::chrono::seconds(20)) {
            ready = menu_answers(bus, pid);
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (ready)
            startup_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (run == runs - 1 && ready) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            rss_anon = status_kb(pid, "RssAnon");
            rss_file = status_kb(pid, "RssFile");
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(home);
    }
    if (startup_ms.empty()) {
        std::fprintf(stderr, "the status item never answered\n");
        return 1;
    }
    std::sort(startup_ms.begin(), startup_ms.end());
    std::printf("exec to status item answering on the bus: median %.1f ms over %zu runs (min %.1f, max %.1f)\n",
        startup_ms[startup_ms.size() / 2], startup_ms.size(), startup_ms.front(), startup_ms.back());
    std::printf("after 2 s idle with no window: RssAnon %ld kB, RssFile %ld kB\n", rss_anon, rss_file);
    return 0;
}
