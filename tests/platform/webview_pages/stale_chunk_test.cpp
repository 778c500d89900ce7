// Route chunks that the served table cannot give in the real web view: a window left open across an update asks for a
// chunk of its old build, which the new table answers with the entry page. The tests serve the application's own
// table with one route chunk taken out (or replaced by one that fails to start) and watch what the page loads,
// shows and keeps in its session storage.
#include "tests/platform/webview_pages/session_checks.hpp"
#include "tests/support/webview_session.hpp"
#include "tests/support/webview_session_assets.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

using namespace test_support::webview;
using nlohmann::json;
using page_tests::expect_session_ran;
using page_tests::screenshot_path;

namespace {

const std::string PROMPT = "A new version is available. Reload to continue.";
constexpr std::uint32_t BACKGROUND = 0xf6f6f6;

// A page expression: true in a document that was not marked before the reload and shows the prompt.
std::string prompt_in_new_document()
{
    return "!window.__bphBeforeReload && document.body.innerText.includes(" + json(PROMPT).dump() + ")";
}

std::size_t requests_of(const PageSession& pages, const std::string& path)
{
    auto served = pages.served();
    return std::size_t(std::ranges::count(served, path, &ServedAsset::path));
}

// Waits until the page at `route` has been requested `count` times (every load of the window asks for it once).
bool wait_for_loads(const PageSession& pages, const std::string& route, std::size_t count)
{
    for (int i = 0; i < 400; ++i) {
        if (requests_of(pages, route) >= count)
            return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

struct ChunkCase {
    const char* name;
    platform::shell::WindowSpec window;
    std::string chunk; // key prefix of the route's chunk

    friend void PrintTo(const ChunkCase& param, std::ostream* out) { *out << param.name; }
};

class MissingRouteChunk : public ::testing::TestWithParam<ChunkCase> { };

}

TEST_P(MissingRouteChunk, ReloadsOnceThenOffersTheNewVersion)
{
    auto const& param = GetParam();
    EditedAssetTable edited;
    auto chunk = edited.find_key(param.chunk, ".js");
    ASSERT_TRUE(chunk) << chunk.error();
    ASSERT_TRUE(edited.remove(*chunk));
    SessionOptions options;
    options.assets = edited.table();

    auto result = run_page_session(std::move(options), [&](PageSession& pages) {
        auto const& label = param.window.label;
        auto const& route = param.window.route;
        ASSERT_TRUE(pages.open(param.window));
        // Two loads of the page in a fresh web view: a hang catcher, wide enough for a machine busy with builds.
        auto prompt = pages.wait_for_text(label, PROMPT, 60000ms);
        ASSERT_TRUE(prompt.found) << "page text: " << prompt.text;
        EXPECT_EQ(prompt.text.find("Something went wrong!"), std::string::npos) << prompt.text;

        // The first load failed and reloaded the page by itself; the reloaded page failed again and stopped there.
        EXPECT_EQ(requests_of(pages, route), 2u);
        std::size_t chunk_requests = 0;
        for (auto const& asset : pages.served()) {
            if (asset.path != *chunk)
                continue;
            ++chunk_requests;
            EXPECT_EQ(asset.status, 200);
            EXPECT_EQ(asset.content_type, "text/html") << "a missing chunk comes back as the entry page";
        }
        // WebKit may answer the reloaded page's request from its memory cache.
        EXPECT_GE(chunk_requests, 1u);
        // Text stays invisible until its font has loaded, so the snapshot below waits for the fonts too.
        auto state = pages.probe(label, R"(document.fonts.ready.then(() => ({
  navigation: performance.getEntriesByType("navigation")[0].type,
  reloadAt: Number(sessionStorage.getItem("staleChunkReloadAt")),
  now: Date.now(),
})))",
            5000ms);
        ASSERT_TRUE(state && *state) << (state ? state->error() : "no report");
        EXPECT_EQ((**state)["navigation"], "reload");
        double reload_at = (**state)["reloadAt"].get<double>();
        double now = (**state)["now"].get<double>();
        EXPECT_GT(reload_at, 0);
        EXPECT_LT(now - reload_at, 30000) << "the prompt stands for a failure within 30 s of the reload";

        // Not blank: the prompt is drawn over the page background.
        auto drawn = pages.snapshot(label, screenshot_path(std::string("missing_chunk_") + param.name));
        ASSERT_TRUE(drawn) << drawn.error();
        EXPECT_LT(drawn->count(BACKGROUND) + 200, drawn->pixels.size()) << "hardly anything but the background drawn";

        // The prompt's own button reloads; within the 30 s the new page offers the prompt again instead of looping.
        // The mark tells the old document from the new one.
        ASSERT_TRUE(pages.probe(label, "window.__bphBeforeReload = true"));
        ASSERT_TRUE(pages.click(label, "Reload"));
        ASSERT_TRUE(wait_for_loads(pages, route, 3));
        bool prompted_again = false;
        for (int i = 0; i < 150 && !prompted_again; ++i) {
            auto again = pages.probe(label, prompt_in_new_document());
            prompted_again = again && *again && **again == true;
            if (!prompted_again)
                std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(prompted_again) << "the reloaded page shows no prompt";
        EXPECT_EQ(requests_of(pages, route), 3u);
    });
    expect_session_ran(result);
}

INSTANTIATE_TEST_SUITE_P(Interface, MissingRouteChunk,
    ::testing::Values(ChunkCase { "update", update_window_spec(), "/assets/update-" },
        ChunkCase { "development_menu", development_menu_window_spec(), "/assets/development-menu-" },
        ChunkCase { "log_in", log_in_window_spec(), "/assets/failed-auto-login-" }),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST(FailingRouteChunk, ShowsTheErrorViewWithoutReloading)
{
    EditedAssetTable edited;
    auto chunk = edited.find_key("/assets/update-", ".js");
    ASSERT_TRUE(chunk) << chunk.error();
    // A chunk that is there and loads, but fails as it starts: not a stale build, so no reload helps.
    ASSERT_TRUE(edited.replace(*chunk, "throw new Error(\"update page failed to start\");\n"));
    SessionOptions options;
    options.assets = edited.table();

    auto result = run_page_session(std::move(options), [&](PageSession& pages) {
        ASSERT_TRUE(pages.open(update_window_spec()));
        auto failed = pages.wait_for_text("update", "Something went wrong!", 60000ms);
        ASSERT_TRUE(failed.found) << "page text: " << failed.text;
        ASSERT_TRUE(pages.click("update", "Show Error"));
        auto shown = pages.wait_for_text("update", "update page failed to start");
        EXPECT_TRUE(shown.found) << shown.text;
        EXPECT_EQ(shown.text.find(PROMPT), std::string::npos) << shown.text;

        for (auto const& asset : pages.served()) {
            if (asset.path == *chunk) {
                EXPECT_EQ(asset.content_type, "text/javascript");
            }
        }
        EXPECT_EQ(requests_of(pages, "/update"), 1u);
        auto stored = pages.probe(
            "update", R"(document.fonts.ready.then(() => sessionStorage.getItem("staleChunkReloadAt")))", 5000ms);
        ASSERT_TRUE(stored && *stored) << (stored ? stored->error() : "no report");
        EXPECT_EQ(**stored, json()) << "no reload was planned";
        auto drawn = pages.snapshot("update", screenshot_path("failing_chunk"));
        EXPECT_TRUE(drawn) << (drawn ? "" : drawn.error());
    });
    expect_session_ran(result);
}
