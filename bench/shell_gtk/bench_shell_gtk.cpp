// Prints how long the GTK backend takes from process start until its status item answers on the session bus and
// until a first page in a window has talked to the shell, plus the round-trip time of the main-thread queue.
//
// Model: the backend's loop runs on the main thread; a probe thread reads the status item over its own bus connection
// and times the queue. Figures go to standard output; the exit status is 0 when every stage was reached.
#include "platform/shell/gtk/gtk_backend.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace platform::shell;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds since this process was started by the kernel (resolution: one clock tick).
double ms_since_process_start()
{
    // The whole stat line is read at once; each call parses it again.
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // Field 2, the command name, is wrapped in parentheses and may itself hold spaces or ')', so
    // the search goes from the last ')'; +2 skips ") " and leaves the stream at field 3.
    auto after_name = content.rfind(')');
    std::istringstream fields(content.substr(after_name + 2));
    std::string field;
    // Field 22 is the start time; the stream starts at field 3.
    for (int i = 3; i < 22; ++i)
        fields >> field;
    // Stays 0 if parsing fails, which then yields the time since boot instead.
    unsigned long long start_ticks = 0;
    fields >> start_ticks;
    timespec now {};
    // The start time in /proc counts ticks since boot, so the current time comes from the
    // boot-based clock to match; e.g. 12345 ticks at 100 ticks/s is 123450 ms after boot.
    clock_gettime(CLOCK_BOOTTIME, &now);
    double now_ms = double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
    return now_ms - double(start_ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

bool layout_answers(GDBusConnection* bus, const gtk::TrayExport& tray)
{
    // GetLayout from the root item (id 0) with depth -1 for every level and no property filter,
    // waiting at most 1000 ms; a failed or timed-out call gives a null reply.
    GVariant* reply = g_dbus_connection_call_sync(bus, tray.bus_name.c_str(), (tray.object_path + "/Menu").c_str(),
        "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply)
        return false;
    // Child 1 of the reply is the layout tuple; its child 2 is the array of the root's children.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // True only when the root has at least one child, so a menu exported but still empty does not
    // count as answering.
    bool has_items = g_variant_n_children(children) > 0;
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return has_items;
}

// The script posts a message as soon as it runs, and the page-message callback stamps the first
// arrival.
constexpr std::string_view PAGE = R"(<!doctype html><html><body>bench<script>
window.webkit.messageHandlers.ipc.postMessage("painted");
</script></body></html>)";

}

int main()
{
    // Taken before anything else, so the second column of each printed stage subtracts only the
    // time spent in main.
    double at_main = ms_since_process_start();
    auto made = gtk::make_gtk_backend({ "bph-bench", {}, BPH_WEBVIEW_HOST_PATH });
    if (!made) {
        fmt::print(stderr, "{}\n", made.error());
        return 1;
    }
    auto& backend = **made;
    double at_backend = ms_since_process_start();

    // Set from the page-message callback and polled by the probe thread, hence atomic; -1 means no
    // message yet.
    std::atomic<double> at_page = -1;
    BackendCallbacks callbacks;
    // Every asset request, whatever its path, gets the same page with status 200.
    callbacks.serve_asset = [](const std::string&) {
        return AssetResponse { 200, "text/html", { PAGE.begin(), PAGE.end() } };
    };
    callbacks.on_page_message = [&](const std::string&, const std::string&, const std::string&, PageReply reply) {
        // Only the first message is timed; later ones are still answered.
        if (at_page < 0)
            at_page = ms_since_process_start();
        reply(true, "null");
    };
    backend.set_callbacks(std::move(callbacks));

    // -1 marks a stage not reached; the probe thread writes at_tray_exported and round_trips_us,
    // which main reads only after joining it.
    double at_ready = -1, at_tray_created = -1, at_tray_exported = -1;
    std::vector<double> round_trips_us;
    std::thread probe;
    // run blocks until quit is called; the callback runs once the loop is ready, and all stages
    // after "loop ready" are started from it.
    backend.run([&] {
        at_ready = ms_since_process_start();
        // A 16x16 icon of 1024 bytes, all 128, and a two-item menu; the dbusmenu check only needs
        // the menu to have children.
        TraySpec tray { "main-tray", Image { 16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 128) }, IconIsTemplate::Yes,
            Menu { { { MenuItem::Kind::Plain, "status", "Initializing...", false, false },
                { MenuItem::Kind::Plain, "quit", "Quit", true, false } } } };
        // Quitting on failure makes run return with the later stages still -1, so main exits with
        // 1.
        if (!backend.create_tray(tray)) {
            backend.quit();
            return;
        }
        at_tray_created = ms_since_process_start();
        auto exported = backend.tray_export("main-tray");
        if (!backend.create_window({ "main", "", "bench", 400, 300, false, true })) {
            backend.quit();
            return;
        }
        // The thread is started inside the ready callback but joined in main after run returns, so
        // the locals it captures by reference are still alive.
        probe = std::thread([&, exported] {
            // A private connection with the message-bus flag registers on the session bus as a
            // separate client, so the probe's calls reach the tray the way an outside reader's
            // would.
            gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(address,
                                       GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                       nullptr, nullptr, nullptr)
                                           : nullptr;
            g_free(address);
            auto deadline = Clock::now() + std::chrono::seconds(10);
            // Polls every 2 ms; the ten-second deadline is shared with the wait for the first page
            // message below.
            while (bus && exported && Clock::now() < deadline) {
                if (layout_answers(bus, *exported)) {
                    at_tray_exported = ms_since_process_start();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (bus)
                g_object_unref(bus);
            // The queue is timed only after the page has talked to the shell, or once the deadline
            // has passed.
            while (at_page < 0 && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (int i = 0; i < 2000; ++i) {
                std::promise<void> done;
                auto start = Clock::now();
                // Each sample spans posting a task to the main thread and seeing it run there; a
                // failed post or a two-second stall ends the sampling early.
                if (!backend.post([&] { done.set_value(); }))
                    break;
                if (done.get_future().wait_for(std::chrono::seconds(2)) != std::future_status::ready)
                    break;
                round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
            (void)backend.post([&] { backend.quit(); });
        });
    });
    if (probe.joinable())
        probe.join();

    std::sort(round_trips_us.begin(), round_trips_us.end());
    // Index p * (n - 1), truncated: with 2000 samples the median is index 999 and p99 index 1979;
    // -1 when nothing was sampled.
    auto percentile = [&](double p) {
        return round_trips_us.empty() ? -1.0 : round_trips_us[std::size_t(p * double(round_trips_us.size() - 1))];
    };
    // The process start is its fork; under dbus-run-session that includes the bus daemon's start-up.
    auto line = [&](std::string_view stage, double at) {
        // A stage never reached prints -1 in both columns.
        fmt::print(
            "{:<34} {:8.1f} ms after process start, {:8.1f} ms after main\n", stage, at, at < 0 ? -1.0 : at - at_main);
    };
    line("main", at_main);
    line("backend made (GTK initialised)", at_backend);
    line("loop ready", at_ready);
    line("status item created", at_tray_created);
    line("menu answers on the session bus", at_tray_exported);
    line("first page message", at_page.load());
    fmt::print("main-queue round trip from a thread:    median {:.1f} us, p99 {:.1f} us over {} posts\n",
        percentile(0.5), percentile(0.99), round_trips_us.size());
    // Status 0 needs the menu answering, a page message and at least one round trip.
    return at_tray_exported >= 0 && at_page >= 0 && !round_trips_us.empty() ? 0 : 1;
}
