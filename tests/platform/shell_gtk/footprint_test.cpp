// The GTK backend's footprint: this process never maps WebKit, not even with a window open; the web-view host that
// holds the windows (and WebKit's processes below it) ends after the last window, leaving this process alone; a window
// made after that works again (the app scheme and the channel in a new host).
//
// Its own process on purpose: the process tree it reads must hold no other test's windows.
#include "driver.hpp"

#include "tests/support/process_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace platform::shell;
using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;

namespace {

constexpr std::string_view PAGE = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/page.js"></script></head><body>footprint</body></html>)";
// The module script comes from the app scheme too; its call is answered before it reports.
constexpr std::string_view PAGE_JS = R"(
const reply = await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "ping" }));
window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "loaded", answer: reply }));
)";

std::size_t web_processes()
{
    auto tree = test_support::process_tree(getpid());
    return std::size_t(
        std::ranges::count_if(tree, [](pid_t pid) { return test_support::process_name(pid).starts_with("WebKit"); }));
}

std::vector<pid_t> hosts()
{
    std::vector<pid_t> found;
    for (pid_t pid : test_support::process_tree(getpid()))
        if (test_support::process_name(pid) == "bph-webview-hos")
            found.push_back(pid);
    return found;
}

bool webkit_mapped(pid_t pid)
{
    return test_support::maps_file_containing(pid, "libwebkit2gtk")
        || test_support::maps_file_containing(pid, "libjavascriptcoregtk");
}

}

TEST(GtkFootprint, WebKitRunsInTheHostForTheFirstWindowAndTheHostEndsAfterTheLast)
{
    TempDir dir;
    auto backend = make_test_backend("bph-footprint-test", dir.path());
    ASSERT_TRUE(backend);
    std::mutex mutex;
    std::vector<std::string> loaded;
    std::vector<std::string> destroyed;
    BackendCallbacks callbacks;
    callbacks.serve_asset = [](const std::string& path) {
        auto text = path == "/page.js" ? PAGE_JS : PAGE;
        return AssetResponse { 200, path == "/page.js" ? "text/javascript" : "text/html",
            { text.begin(), text.end() } };
    };
    callbacks.on_page_message = [&](const std::string&, const std::string&, const std::string& text, PageReply reply) {
        if (text.find(R"("cmd":"loaded")") != std::string::npos) {
            std::lock_guard lock(mutex);
            loaded.push_back(text);
        }
        reply(true, R"("pong")");
    };
    callbacks.on_window_destroyed = [&](const std::string& label) {
        std::lock_guard lock(mutex);
        destroyed.push_back(label);
    };
    backend->set_callbacks(std::move(callbacks));
    auto loads = [&] {
        std::lock_guard lock(mutex);
        return loaded.size();
    };

    bool in_time = drive(
        *backend,
        [&](Driver& driver) {
            // A tray and a refused window load nothing of WebKit.
            TraySpec tray { "main-tray", Image { 1, 1, { 0, 0, 0, 0 } }, IconIsTemplate::No, Menu {} };
            ASSERT_EQ(driver.on_main([&] { return backend->create_tray(tray).has_value(); }), std::optional(true));
            auto refused = driver.on_main([&] {
                return backend->create_window({ "", "", "t", 100, 100, false, true });
            });
            ASSERT_TRUE(refused && !refused->has_value());
            EXPECT_FALSE(webkit_mapped(getpid()));
            EXPECT_EQ(test_support::process_tree(getpid()).size(), 1u) << "a refused window started a process";

            WindowSpec spec { "main", "", "Bravik Print Helper", 320, 240, false, true };
            for (std::size_t round = 1; round <= 2; ++round) {
                ASSERT_TRUE(driver.create_window(spec)) << round;
                ASSERT_TRUE(driver.eventually([&] { return loads() == round; }, 15000ms))
                    << "round " << round << ": the page never loaded";
                EXPECT_FALSE(webkit_mapped(getpid())) << round;
                auto running = hosts();
                ASSERT_EQ(running.size(), 1u) << round;
                EXPECT_TRUE(webkit_mapped(running[0])) << round;
                EXPECT_GT(web_processes(), 0u) << round;

                ASSERT_EQ(
                    driver.on_main([&] { return backend->destroy_window("main").has_value(); }), std::optional(true));
                EXPECT_TRUE(driver.eventually([] { return web_processes() == 0; }, PROCESS_END_LIMIT))
                    << "round " << round << ": WebKit's processes live on";
                // The host ends and is reaped: nothing is left below this process.
                EXPECT_TRUE(driver.eventually(
                    [] { return test_support::process_tree(getpid()).size() == 1; }, PROCESS_END_LIMIT))
                    << "round " << round << ": the host lives on";
                EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(running[0]))) << round;
                // With no window, window requests are refused as for any unknown label.
                auto gone = driver.on_main([&] { return backend->focus_window("main"); });
                ASSERT_TRUE(gone);
                EXPECT_FALSE(gone->has_value());
            }
        },
        180s);
    ASSERT_TRUE(in_time);
    std::lock_guard lock(mutex);
    for (const auto& text : loaded)
        EXPECT_EQ(nlohmann::json::parse(text, nullptr, false)["answer"],
            nlohmann::json::parse(R"({"ok":true,"value":"pong"})"))
            << text;
    EXPECT_EQ(destroyed, (std::vector<std::string> { "main", "main" }));
}
