// The built web interface in the real application: the shell core over the GTK backend, every page served from the
// embedded table, own commands answered by a stand-in in a known state. Each test runs one application on this thread
// and drives its pages from a script thread; what the tests check is what the pages sent and reported back through
// the page channel, and what WebKit drew.
#include "tests/platform/webview_pages/session_checks.hpp"
#include "tests/support/webview_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace test_support::webview;
using nlohmann::json;
using page_tests::expect_session_ran;
using page_tests::screenshot_path;

namespace {

// Reduces recorded channel calls to their command names, in call order, so a sequence can be
// compared against an expected list or printed as JSON in a failure message; no calls gives an
// empty vector.
std::vector<std::string> names(const std::vector<ChannelCall>& calls)
{
    std::vector<std::string> out;
    for (auto const& call : calls)
        out.push_back(call.cmd);
    return out;
}

// The page's text once pending answers have had a moment to reach the view.
std::string settled_text(PageSession& pages, const std::string& label)
{
    // The probe resolves only after a 150 ms timer, so answers already on their way can update the
    // DOM before innerText is read.
    auto text = pages.probe(label, "new Promise((done) => setTimeout(done, 150)).then(() => document.body.innerText)");
    // Every failure becomes the "<no report>" sentinel: no probe result, a probe that reported an
    // error, or a result that is not a string. The Rejections test compares against this sentinel
    // to see whether a page still answers at all.
    return text && *text && (*text)->is_string() ? (*text)->get<std::string>() : std::string("<no report>");
}

// Both answers keep isInitialLogin false, unlike the answer FirstRunWelcomesAndStartsTheSignIn
// sets to reach the welcome screen.
const json SIGNED_IN = { { "loggedIn", true }, { "isInitialLogin", false } };
const json SIGNED_OUT = { { "loggedIn", false }, { "isInitialLogin", false } };
// How the main page shows the version the shell answers.
const std::string SHOWN_VERSION = "v" + std::string(APP_VERSION);

}

// ---- Every route from the embedded table ------------------------------------------------------------------------

struct RouteCase {
    // Used as the generated test name and as the screenshot file name through screenshot_path.
    const char* name;
    // Passed to open; its label addresses the page in every later call, its width and height must
    // equal the page's inner size, and its route may be served as HTML.
    platform::shell::WindowSpec window;
    std::string marker; // text that shows once the page is rendered
    std::string path; // location.pathname the page ends on
    std::string chunk; // prefix of the route chunk it must load, or empty
    std::vector<std::string> fonts; // families the page must have loaded
    // True requires a loaded logo of exactly 362 by 180 natural pixels; false requires the probe
    // to report null, meaning no logo element or one not yet complete.
    bool logo;
    // True requires the background animation's svg with viewBox "0 0 1366 768"; false requires
    // that svg to be absent.
    bool animation;
    // The snapshot must hold more than 200 pixels of this value.
    std::uint32_t drawn_colour; // a colour WebKit must have drawn
};

// Empty fixture; it exists so TEST_P can take RouteCase parameters.
class Routes : public ::testing::TestWithParam<RouteCase> { };

TEST_P(Routes, RenderFromTheEmbeddedTable)
{
    auto const& route = GetParam();
    // An ASSERT failing inside the lambda returns from the lambda only; expect_session_ran then
    // checks the result of the whole session.
    auto result = run_page_session({}, [&](PageSession& pages) {
        ASSERT_TRUE(pages.open(route.window));
        auto& label = route.window.label;
        // Waiting for the marker first means the summary below describes a rendered page, not the
        // bare document.
        auto rendered = pages.wait_for_text(label, route.marker);
        ASSERT_TRUE(rendered.found) << "page text: " << rendered.text;

        // Awaiting document.fonts.ready makes font statuses final; faces still "unloaded" were
        // never requested and are dropped, and quotes are stripped from family names so they
        // compare directly with route.fonts. The logo is reported only once complete, so its
        // natural size is real.
        auto summary = pages.probe(label, R"((async () => {
  await document.fonts.ready;
  const logo = document.querySelector('img[alt="logo"]');
  const svg = document.querySelector('[data-testid="background-lottie"] svg');
  return {
    label: window.__WINDOW_LABEL__,
    path: location.pathname,
    title: document.title,
    lang: document.documentElement.lang,
    bodyFont: getComputedStyle(document.body).fontFamily,
    fonts: [...document.fonts].filter((f) => f.status !== "unloaded").map((f) => [f.family.replace(/"/g, ""), f.status]),
    logo: logo && logo.complete ? [logo.naturalWidth, logo.naturalHeight] : null,
    animation: svg ? svg.getAttribute("viewBox") : null,
    size: [innerWidth, innerHeight],
  };
})())",
            5000ms);
        // The outer check is that a report came back, the inner that the probe succeeded; on
        // failure the probe's error text is printed.
        ASSERT_TRUE(summary && *summary) << (summary ? summary->error() : "no report");
        json s = **summary;
        EXPECT_EQ(s["label"], label);
        EXPECT_EQ(s["path"], route.path);
        EXPECT_EQ(s["title"], "Bravik Print Helper");
        EXPECT_EQ(s["lang"], "en");
        // starts_with tolerates whatever fallback families the computed value lists after the
        // first one.
        EXPECT_TRUE(s["bodyFont"].get<std::string>().starts_with("Lato")) << s["bodyFont"];
        // The inner size must match the spec exactly: the unknown_route case opens 800 by 680, so
        // the page must report [800, 680].
        EXPECT_EQ(s["size"], json::array({ route.window.width, route.window.height }));
        for (auto const& family : route.fonts) {
            bool loaded
                = std::ranges::any_of(s["fonts"], [&](const json& f) { return f[0] == family && f[1] == "loaded"; });
            EXPECT_TRUE(loaded) << family << " not loaded: " << s["fonts"];
        }
        // A face in "error" fails the test even when the route does not list it, so an unlisted
        // font that failed to load is still caught.
        for (auto const& font : s["fonts"])
            EXPECT_NE(font[1], "error") << font;
        // An empty json is null, which is what the probe reports when there is no completed logo.
        EXPECT_EQ(s["logo"], route.logo ? json::array({ 362, 180 }) : json());
        EXPECT_EQ(s["animation"], route.animation ? json("0 0 1366 768") : json());

        // Every file came from the table under its own type: a missing one would come back as the entry page.
        auto served = pages.served();
        // An empty list would make the checks below pass without looking at anything.
        ASSERT_FALSE(served.empty());
        // A route with no chunk prefix counts as satisfied from the start; otherwise one served
        // .js path beginning with the prefix must turn up.
        bool chunk_loaded = route.chunk.empty();
        for (auto const& asset : served) {
            EXPECT_EQ(asset.status, 200) << asset.path;
            // Only "/" and the window's own route may come back as HTML; for the update case
            // "/update" may, but a path under "/assets/update-" served as text/html fails.
            bool entry = asset.path == "/" || asset.path == route.window.route;
            if (!entry) {
                EXPECT_NE(asset.content_type, "text/html") << asset.path << " fell back to the entry page";
            }
            if (asset.path.ends_with(".js")) {
                EXPECT_EQ(asset.content_type, "text/javascript") << asset.path;
            }
            if (!route.chunk.empty() && asset.path.starts_with(route.chunk) && asset.path.ends_with(".js"))
                chunk_loaded = true;
        }
        EXPECT_TRUE(chunk_loaded) << "no request for " << route.chunk;

        // Each case writes its own screenshot file, named after the case.
        auto drawn = pages.snapshot(label, screenshot_path(route.name));
        ASSERT_TRUE(drawn) << drawn.error();
        EXPECT_GT(drawn->width, 0);
        // A page that shows its text but not its coloured element fails here; the colour is
        // printed in hex on failure.
        EXPECT_GT(drawn->count(route.drawn_colour), 200u) << std::hex << route.drawn_colour << " barely drawn";
    });
    expect_session_ran(result);
}

// Test names come from each case's name field; cases with an empty chunk load no route chunk of
// their own.
INSTANTIATE_TEST_SUITE_P(Interface, Routes,
    ::testing::Values(
        // The green "connected" circle.
        RouteCase { "main", main_window_spec(), "Bravik Print Helper connected", "/", "", { "Lato", "zevivizavovoru" },
            true, true, 0x2b837e },
        // The yellow "Update" button.
        RouteCase { "update", update_window_spec(), "There’s a new update available!", "/update", "/assets/update-",
            { "Lato", "ZonaPro" }, false, true, 0xf7c855 },
        RouteCase { "development_menu", development_menu_window_spec(), "Authentication Url", "/development-menu",
            "/assets/development-menu-", { "Lato" }, false, false, 0xf7c855 },
        // The grey box holding the login link.
        RouteCase { "log_in", log_in_window_spec(), "Copy link", "/failed-auto-login", "/assets/failed-auto-login-",
            { "Lato", "ZonaPro", "zevivizavovoru" }, true, true, 0xf3f3f3 },
        // A path that is no route ends on the main page.
        RouteCase { "unknown_route", { "main", "/settings", "Bravik Print Helper", 800, 680, false, true },
            "Bravik Print Helper connected", "/", "", { "Lato", "zevivizavovoru" }, true, true, 0x2b837e }),
    [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

// ---- Main page --------------------------------------------------------------------------------------------------

TEST(MainPage, ReadsTheStateAndTheVersionThroughTheChannel)
{
    // No options are set, so every command gets the session's default answer.
    auto result = run_page_session({}, [](PageSession& pages) {
        ASSERT_TRUE(pages.open(main_window_spec()));
        // The state text is awaited on its own before the version, since the two may appear on
        // different frames.
        ASSERT_TRUE(pages.wait_for_text("main", "Bravik Print Helper connected").found);
        // The version may be drawn a frame after the state.
        auto shown = pages.wait_for_text("main", SHOWN_VERSION);
        ASSERT_TRUE(shown.found) << shown.text;
        for (auto const* text :
            { "Bravik Print Helper connected", "HOW TO USE", "Run Bravik Print Helper while printing labels",
                "Keep this computer ON while printing labels from our desktop, web, or mobile app.",
                "Printers connected to this computer will be available when printing labels from any device.",
                "Log out" })
            EXPECT_NE(shown.text.find(text), std::string::npos) << text << " missing from: " << shown.text;
        // Rules out the signed-out wording being on the page as well as the signed-in one.
        EXPECT_EQ(shown.text.find("not connected"), std::string::npos);

        auto calls = pages.calls("main");
        // On failure the message lists every recorded command as JSON.
        ASSERT_GE(calls.size(), 3u) << json(names(calls));
        // The event listener is registered before the state is read, and the version is asked for
        // after it.
        EXPECT_EQ(names(std::vector<ChannelCall>(calls.begin(), calls.begin() + 3)),
            (std::vector<std::string> { "plugin:event|listen", "get_auth_state", "plugin:app|version" }));
        EXPECT_EQ(calls[0].payload, json({ { "event", "tauri_ipc_event" } }));
        // The listen call must succeed with an unsigned number as its answer.
        EXPECT_TRUE(calls[0].ok && calls[0].answer.is_number_unsigned()) << calls[0].answer;
        EXPECT_TRUE(calls[1].ok);
        EXPECT_EQ(calls[1].answer, SIGNED_IN);
        EXPECT_TRUE(calls[2].ok);
        EXPECT_EQ(calls[2].answer, std::string(APP_VERSION));
        for (auto const& call : calls)
            EXPECT_EQ(call.page_uri, "app://localhost/") << call.cmd;
    });
    expect_session_ran(result);
}

TEST(MainPage, FollowsSignInEventsEmittedByTheShell)
{
    // The page opens signed in with the default answers; each emitted event then makes it read the
    // state again.
    auto result = run_page_session({}, [](PageSession& pages) {
        ASSERT_TRUE(pages.open(main_window_spec()));
        ASSERT_TRUE(pages.wait_for_text("main", "Bravik Print Helper connected").found);

        // The new answer is set before the event, so the re-read the event triggers gets the
        // signed-out state.
        pages.set_answer("get_auth_state", Answer::resolve(SIGNED_OUT));
        pages.emit("tauri_ipc_event", "LoggedOut");
        // Two reads: the first came when the page loaded, the second from the LoggedOut event.
        ASSERT_TRUE(pages.wait_for_calls("main", "get_auth_state", 2));
        auto signed_out = pages.wait_for_text("main", "Bravik Print Helper not connected");
        ASSERT_TRUE(signed_out.found) << signed_out.text;
        EXPECT_NE(signed_out.text.find("Log in"), std::string::npos) << signed_out.text;
        // A LoggedOut event never makes the page call maybe_handle_first_login.
        EXPECT_TRUE(pages.calls_of("main", "maybe_handle_first_login").empty());

        pages.set_answer("get_auth_state", Answer::resolve(SIGNED_IN));
        pages.emit("tauri_ipc_event", "LoggedIn");
        // Three reads: load, LoggedOut, LoggedIn.
        ASSERT_TRUE(pages.wait_for_calls("main", "get_auth_state", 3));
        auto signed_in = pages.wait_for_text("main", "Bravik Print Helper connected");
        EXPECT_TRUE(signed_in.found) << signed_in.text;
        // The marker is made before the state is read again.
        auto after_first = pages.calls("main");
        // Filtering out every other command leaves only the relative order of these two: load
        // read, LoggedOut read, the marker call, then the LoggedIn read.
        std::erase_if(after_first,
            [](auto const& call) { return call.cmd != "maybe_handle_first_login" && call.cmd != "get_auth_state"; });
        EXPECT_EQ(names(after_first),
            (std::vector<std::string> {
                "get_auth_state", "get_auth_state", "maybe_handle_first_login", "get_auth_state" }));
    });
    expect_session_ran(result);
}

TEST(MainPage, FirstRunWelcomesAndStartsTheSignIn)
{
    SessionOptions options;
    // Signed out but marked as the first login: the combination that puts the welcome text on the
    // main page.
    options.answers["get_auth_state"] = Answer::resolve({ { "loggedIn", false }, { "isInitialLogin", true } });
    auto result = run_page_session(std::move(options), [](PageSession& pages) {
        ASSERT_TRUE(pages.open(main_window_spec()));
        auto welcome = pages.wait_for_text("main", "Bravik Print Helper was successfully installed!");
        ASSERT_TRUE(welcome.found) << welcome.text;
        EXPECT_NE(welcome.text.find("Please log in to connect your Bravik account to start printing labels."),
            std::string::npos);
        // The help link is absent until a login has been started.
        EXPECT_EQ(welcome.text.find("Having trouble logging in?"), std::string::npos);

        ASSERT_TRUE(pages.click("main", "Log in using browser"));
        // Clicking the button must reach the shell as a login call before the help link appears.
        ASSERT_TRUE(pages.wait_for_calls("main", "login"));
        ASSERT_TRUE(pages.wait_for_text("main", "Having trouble logging in?").found);

        ASSERT_TRUE(pages.click("main", "Having trouble logging in?"));
        ASSERT_TRUE(pages.wait_for_calls("main", "get_login_url"));
        // get_login_url keeps its default answer here, and the page must show that link in its
        // box.
        auto box = pages.wait_for_text("main", "https://login.bravik.test/device?code=4242");
        ASSERT_TRUE(box.found) << box.text;
        EXPECT_NE(box.text.find("Unable to login? Paste the link below into your browser"), std::string::npos);
        EXPECT_NE(box.text.find("Copy link"), std::string::npos);
    });
    expect_session_ran(result);
}

// ---- Update page ------------------------------------------------------------------------------------------------

TEST(UpdatePage, OffersTheReleaseRunsTheUpdateAndShowsEachOutcome)
{
    SessionOptions options;
    // The body is the release note the page shows; it is the first text waited for below.
    options.update_check = Answer::resolve({ { "version", "3.12.0" }, { "currentVersion", "3.11.22005" },
        { "date", "2025-03-01T10:00:00Z" }, { "body", "Faster label printing" } });
    auto result = run_page_session(std::move(options), [](PageSession& pages) {
        ASSERT_TRUE(pages.open(update_window_spec()));
        auto offer = pages.wait_for_text("update", "Faster label printing");
        ASSERT_TRUE(offer.found) << offer.text;
        for (auto const* text :
            { "There’s a new update available!", "Would you like to update now?", "Changes:", "Cancel", "Update" })
            EXPECT_NE(offer.text.find(text), std::string::npos) << text;
        auto calls = pages.calls("update");
        ASSERT_GE(calls.size(), 2u);
        // The update event listener is registered before the updater check is made.
        EXPECT_EQ(names(std::vector<ChannelCall>(calls.begin(), calls.begin() + 2)),
            (std::vector<std::string> { "plugin:event|listen", "plugin:updater|check" }));
        EXPECT_EQ(calls[0].payload, json({ { "event", "tauri_update_event" } }));

        ASSERT_TRUE(pages.click("update", "Update"));
        ASSERT_TRUE(pages.wait_for_calls("update", "start_update"));
        auto updating = pages.wait_for_text("update", "Updating...");
        ASSERT_TRUE(updating.found) << updating.text;
        // Once the run starts, the Cancel button is gone.
        EXPECT_EQ(updating.text.find("Cancel"), std::string::npos) << updating.text;

        // Only the emitted event changes the page to the error view; the start_update answer alone
        // does not.
        pages.emit("tauri_update_event", "Error");
        auto failed = pages.wait_for_text("update", "There was an error while updating!");
        ASSERT_TRUE(failed.found) << failed.text;
        EXPECT_NE(failed.text.find("Try again?"), std::string::npos);

        ASSERT_TRUE(pages.click("update", "Try again?"));
        ASSERT_TRUE(pages.wait_for_calls("update", "start_update", 2));
        // After the retry the error text still shows after the settle delay, since nothing has
        // emitted a new outcome yet.
        EXPECT_NE(settled_text(pages, "update").find("There was an error while updating!"), std::string::npos);

        pages.emit("tauri_update_event", "Success");
        auto done = pages.wait_for_text("update", "Bravik Print Helper is now up to date!");
        ASSERT_TRUE(done.found) << done.text;
        EXPECT_NE(done.text.find("You are ready to begin printing labels."), std::string::npos);
        ASSERT_TRUE(pages.click("update", "Close"));
        // Close on the success view asks the shell to restart the process.
        ASSERT_TRUE(pages.wait_for_calls("update", "plugin:process|restart"));
    });
    expect_session_ran(result);
}

TEST(UpdatePage, CancelClosesItsOwnWindowThroughTheShell)
{
    auto result = run_page_session({}, [](PageSession& pages) {
        ASSERT_TRUE(pages.open(update_window_spec()));
        // Without an update_check answer the page keeps the default notes.
        ASSERT_TRUE(pages.wait_for_text("update", "General improvements and bug fixes").found);
        ASSERT_TRUE(pages.click("update", "Cancel"));
        ASSERT_TRUE(pages.wait_for_calls("update", "plugin:window|close"));
        auto close = pages.calls_of("update", "plugin:window|close");
        // The page closes itself by its own label.
        EXPECT_EQ(close[0].payload, json({ { "label", "update" } }));
        bool gone = false;
        // Polls up to 100 times at 20 ms, about two seconds, because the script thread sees the
        // window go only after the application has closed it.
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = !platform::shell::find_webview_window(pages.app(), "update");
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(gone);
    });
    expect_session_ran(result);
}

// ---- Developer page ---------------------------------------------------------------------------------------------

TEST(DevelopmentMenuPage, EditsTheAddressesAndShowsRejections)
{
    auto result = run_page_session({}, [](PageSession& pages) {
        ASSERT_TRUE(pages.open(development_menu_window_spec()));
        // The page reads the current settings before the form is checked.
        ASSERT_TRUE(pages.wait_for_calls("development_menu", "get_current_client_settings"));
        // Pairs each label's text with the value of the input its htmlFor names.
        const std::string fields
            = R"([...document.querySelectorAll("label")].map((l) => [l.textContent, document.getElementById(l.htmlFor).value]))";
        json filled;
        // Polls up to 50 times at 40 ms: the form may render before the settings fill it, so a
        // read counts only with three fields and a non-empty first value. If it never fills,
        // filled stays null and the comparison below fails.
        for (int i = 0; i < 50; ++i) {
            auto read = pages.probe("development_menu", fields);
            if (read && *read && (**read).size() == 3 && (**read)[0][1] != "") {
                filled = **read;
                break;
            }
            std::this_thread::sleep_for(40ms);
        }
        EXPECT_EQ(filled,
            json::parse(
                R"([["Authentication Url","http://127.0.0.1:5001/auth"],["API Uri","http://127.0.0.1:5002/api"],["Updater Uri",""]])"));

        // An ftp address and one with no scheme are both rejected; the message names both fields
        // in form order and no save call is made.
        ASSERT_TRUE(pages.type_into("development_menu", "API Uri", "ftp://127.0.0.1/api"));
        ASSERT_TRUE(pages.type_into("development_menu", "Updater Uri", "updates.bravik.test/update.json"));
        ASSERT_TRUE(pages.click("development_menu", "Update"));
        auto invalid = pages.wait_for_text("development_menu", "Not a valid http(s) URL: API Uri, Updater Uri");
        EXPECT_TRUE(invalid.found) << invalid.text;
        EXPECT_TRUE(pages.calls_of("development_menu", "set_current_client_settings").empty());

        // The rejection is set before the second submit, so the save that follows fails with this
        // message.
        pages.set_answer("set_current_client_settings", Answer::reject("Settings file is read-only"));
        ASSERT_TRUE(pages.type_into("development_menu", "API Uri", "http://127.0.0.1:5003/api"));
        // An empty Updater Uri passes the check, and the saved payload below leaves it out
        // entirely, holding only the two other keys.
        ASSERT_TRUE(pages.type_into("development_menu", "Updater Uri", ""));
        ASSERT_TRUE(pages.click("development_menu", "Update"));
        ASSERT_TRUE(pages.wait_for_calls("development_menu", "set_current_client_settings"));
        EXPECT_EQ(pages.calls_of("development_menu", "set_current_client_settings")[0].payload,
            json({ { "authenticationApiUri", "http://127.0.0.1:5001/auth" },
                { "derozOzazeApiUrl", "http://127.0.0.1:5003/api" } }));
        // The shell's rejection text is shown after the "Failed to save settings: " prefix.
        auto refused = pages.wait_for_text("development_menu", "Failed to save settings: Settings file is read-only");
        ASSERT_TRUE(refused.found) << refused.text;
        // The saving state ends once the rejection arrives.
        EXPECT_EQ(refused.text.find("Saving"), std::string::npos) << refused.text;

        // The real reset restarts the application and never answers.
        ASSERT_TRUE(pages.click("development_menu", "Reset"));
        ASSERT_TRUE(pages.wait_for_calls("development_menu", "reset_current_client_settings"));
        auto resetting = pages.wait_for_text("development_menu", "Resetting — Bravik Print Helper will restart...");
        ASSERT_TRUE(resetting.found) << resetting.text;
        // Starting the reset clears the earlier save failure from the page.
        EXPECT_EQ(resetting.text.find("Failed to save settings"), std::string::npos) << resetting.text;
    });
    expect_session_ran(result);
}

// ---- Sign-in help page ------------------------------------------------------------------------------------------

struct LoginLinkCase {
    const char* name;
    // What the session answers get_login_url with.
    Answer answer;
    // Whether the box with the link must appear.
    bool box;
};

// Empty fixture so TEST_P can take LoginLinkCase parameters.
class SignInHelpPage : public ::testing::TestWithParam<LoginLinkCase> { };

TEST_P(SignInHelpPage, AsksForTheLoginLinkOnceWhenShown)
{
    auto const& param = GetParam();
    SessionOptions options;
    options.answers["get_login_url"] = param.answer;
    auto result = run_page_session(std::move(options), [&](PageSession& pages) {
        ASSERT_TRUE(pages.open(log_in_window_spec()));
        // The page asks for the link on its own as soon as it opens.
        ASSERT_TRUE(pages.wait_for_calls("log_in", "get_login_url"));
        ASSERT_TRUE(pages.wait_for_text("log_in", "Bravik Print Helper").found);
        // With a box the test waits for it; otherwise it reads the text after the settle delay,
        // since there is nothing to wait for.
        auto text = param.box ? pages.wait_for_text("log_in", "Copy link").text : settled_text(pages, "log_in");
        // One call so far in every case: an empty or refused answer is not asked for again on its
        // own.
        EXPECT_EQ(pages.calls_of("log_in", "get_login_url").size(), 1u);
        if (param.box) {
            EXPECT_NE(text.find("Unable to login? Paste the link below into your browser"), std::string::npos) << text;
            // Only read when box is true, where the answer holds the link as a string.
            EXPECT_NE(text.find(param.answer.value.get<std::string>()), std::string::npos) << text;
            EXPECT_NE(text.find("Copy link"), std::string::npos) << text;
            EXPECT_EQ(text.find("Having trouble logging in?"), std::string::npos) << text;

            // Closing the box offers the link again, which asks once more.
            auto closed = pages.probe("log_in",
                R"((() => { setTimeout(() => document.querySelector('[aria-label="Close"]').click(), 0); return true; })())");
            ASSERT_TRUE(closed && *closed);
            ASSERT_TRUE(pages.wait_for_text("log_in", "Having trouble logging in?").found);
            ASSERT_TRUE(pages.click("log_in", "Having trouble logging in?"));
            // Asking again after closing the box makes a second call.
            ASSERT_TRUE(pages.wait_for_calls("log_in", "get_login_url", 2));
            EXPECT_TRUE(pages.wait_for_text("log_in", "Copy link").found);
        } else {
            EXPECT_NE(text.find("Having trouble logging in?"), std::string::npos) << text;
            EXPECT_EQ(text.find("Unable to login?"), std::string::npos) << text;
        }
    });
    expect_session_ran(result);
}

// An empty link and a refused request both leave the help link offered and no box shown.
INSTANTIATE_TEST_SUITE_P(Interface, SignInHelpPage,
    ::testing::Values(LoginLinkCase { "link", Answer::resolve("https://login.bravik.test/device?code=77"), true },
        LoginLinkCase { "empty", Answer::resolve(""), false },
        LoginLinkCase { "refused", Answer::reject("The backend refused to start the sign-in"), false }),
    [](const ::testing::TestParamInfo<LoginLinkCase>& info) { return std::string(info.param.name); });

// ---- Rejections -------------------------------------------------------------------------------------------------

TEST(Rejections, ThePagesIgnoreThemWithoutLeavingThemUnhandled)
{
    SessionOptions options;
    // Every preset answer becomes a rejection naming its command, for example "get_auth_state
    // failed"; only commands already in the map are changed.
    for (auto& [name, answer] : options.answers)
        answer = Answer::reject(name + " failed");
    // The updater check is set apart from the command answers, so it is rejected on its own.
    options.update_check = Answer::reject("no release server");
    auto result = run_page_session(std::move(options), [](PageSession& pages) {
        // Main page: no state, so the loader stays (beside the version, which the shell itself answers).
        ASSERT_TRUE(pages.open(main_window_spec()));
        ASSERT_TRUE(pages.wait_for_calls("main", "plugin:app|version"));
        // The answer travels back through the web-view host before the page shows it.
        ASSERT_TRUE(pages.wait_for_text("main", SHOWN_VERSION).found);
        // After the settle delay the loading view must still be there, with the version as the
        // page's only text.
        auto loading = pages.probe("main", R"(new Promise((done) => setTimeout(done, 150)).then(() =>
  [document.querySelector('[data-view="loading"]') !== null, document.body.innerText.trim()]))");
        ASSERT_TRUE(loading && *loading);
        EXPECT_EQ(**loading, json::array({ true, SHOWN_VERSION }));
        // A LoggedIn event still leads to the first-login call even though every state read is
        // rejected.
        pages.emit("tauri_ipc_event", "LoggedIn");
        ASSERT_TRUE(pages.wait_for_calls("main", "maybe_handle_first_login"));

        // Signed in, then a log-out that fails; signed out, then a log-in that fails and a link that cannot be had.
        pages.set_answer("get_auth_state", Answer::resolve(SIGNED_IN));
        pages.emit("tauri_ipc_event", "LoggedOut");
        ASSERT_TRUE(pages.wait_for_text("main", "Bravik Print Helper connected").found);
        // The logout itself is rejected; the page changes to signed out only because of the event
        // emitted next.
        ASSERT_TRUE(pages.click("main", "Log out"));
        ASSERT_TRUE(pages.wait_for_calls("main", "logout"));
        pages.set_answer("get_auth_state", Answer::resolve(SIGNED_OUT));
        pages.emit("tauri_ipc_event", "LoggedOut");
        ASSERT_TRUE(pages.wait_for_text("main", "Bravik Print Helper not connected").found);
        ASSERT_TRUE(pages.click("main", "Log in"));
        ASSERT_TRUE(pages.wait_for_calls("main", "login"));
        ASSERT_TRUE(pages.wait_for_text("main", "Having trouble logging in?").found);
        ASSERT_TRUE(pages.click("main", "Having trouble logging in?"));
        ASSERT_TRUE(pages.wait_for_calls("main", "get_login_url"));

        // Update page: the failed check keeps the default notes; a failed start still shows the run.
        ASSERT_TRUE(pages.open(update_window_spec()));
        ASSERT_TRUE(pages.wait_for_calls("update", "plugin:updater|check"));
        ASSERT_TRUE(pages.wait_for_text("update", "General improvements and bug fixes").found);
        ASSERT_TRUE(pages.click("update", "Update"));
        ASSERT_TRUE(pages.wait_for_calls("update", "start_update"));
        EXPECT_TRUE(pages.wait_for_text("update", "Updating...").found);

        // Sign-in help page: the refused link leaves the offer to ask again.
        ASSERT_TRUE(pages.open(log_in_window_spec()));
        ASSERT_TRUE(pages.wait_for_calls("log_in", "get_login_url"));
        EXPECT_NE(settled_text(pages, "log_in").find("Having trouble logging in?"), std::string::npos);

        // Each page still answers a probe after all these failures.
        for (auto const* label : { "main", "update", "log_in" })
            EXPECT_NE(settled_text(pages, label), "<no report>") << label;
        // Without a label the calls of every window are checked: each must have had an answer,
        // resolved or rejected.
        for (auto const& call : pages.calls())
            EXPECT_TRUE(call.answered) << call.cmd;
        EXPECT_EQ(pages.unhandled_rejections(), std::vector<std::string> {});

        // The watch itself sees a rejection nobody handles.
        ASSERT_TRUE(pages.probe("main", "(Promise.reject(new Error('planted')), true)"));
        // The wait gives the page time to record the rejection before it is read.
        std::this_thread::sleep_for(200ms);
        // Only the main page recorded it, with the error's message as the entry.
        EXPECT_EQ(pages.unhandled_rejections("main"), std::vector<std::string> { "planted" });
    });
    expect_session_ran(result);
}
