// The update checks of the tray application: the endpoint override of `build_updater`, the check after each state
// line with its flag and tray, the start-up check, and the pages' own check of the configured endpoint.
#include "platform/updater/url.hpp"
#include "src/app.hpp"
#include "src/helpers/updater_helper.hpp"
#include "src/models/auth_state.hpp"
#include "tests/src/update_fixture.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace bravik_print_helper;
using namespace update_test;
using platform::log::CapturedRecord;
using platform::log::Level;
using platform::updater::UpdaterErrorKind;

namespace {

// Fixture with a local HTTPS server publishing signed releases, a bundle at version 1.0.0 and
// helpers to read the flag and the tray.
class UpdateChecks : public UpdateFixture { };

// Builds the warning expected for an override that does not parse, using the parser's own error
// text, and also asserts that the text is indeed rejected.
std::string invalid_uri_warning(const std::string& text)
{
    auto parsed = platform::updater::parse_url(text);
    EXPECT_FALSE(parsed) << text;
    // The ternary keeps error() from being read on a successful parse, which the expectation above
    // already reports.
    return fmt::format("invalid update endpoint uri {}: {}", text, parsed ? "" : parsed.error());
}

}

TEST_F(UpdateChecks, BuildUpdaterOverrideTable)
{
    auto app = start(false);
    // The endpoint registered with the updater service at start; the updater falls back to it when
    // no usable override exists.
    auto configured = server->url("/update.json");
    auto alternative = server->url("/alt.json");
    // The server's URL begins with "https", five characters, so replacing them gives an upper-case
    // scheme.
    auto upper_case = alternative;
    upper_case.replace(0, 5, "HTTPS");
    auto plain_http = "http" + alternative.substr(5);

    // An empty or schemeless override is warned about and ignored; plain http makes the build fail
    // with InsecureTransport and no warning. An upper-case scheme is accepted, and the endpoint
    // compares equal to the lower-case URL.
    struct Case {
        std::optional<std::string> override_uri;
        std::optional<std::string> endpoint; // nullopt: the build fails
        std::optional<UpdaterErrorKind> refusal;
        std::optional<std::string> warning;
    } cases[] = {
        { std::nullopt, configured, {}, {} },
        { "", configured, {}, invalid_uri_warning("") },
        { "127.0.0.1/alt.json", configured, {}, invalid_uri_warning("127.0.0.1/alt.json") },
        { plain_http, std::nullopt, UpdaterErrorKind::InsecureTransport, {} },
        { upper_case, alternative, {}, {} },
        { alternative, alternative, {}, {} },
    };
    // The settings file is read anew at every build: one application serves the whole table.
    for (auto const& c : cases) {
        auto label = c.override_uri.value_or("(no override)");
        // Rewrites the settings file; nullopt writes a Client section with no override.
        set_endpoint_override(c.override_uri);
        platform::log::clear_captured_records();
        // No application restart is needed between cases, because the file is read during this
        // call.
        auto updater = helpers::updater_helper::build_updater(app);
        if (c.endpoint) {
            ASSERT_TRUE(updater) << label << ": " << platform::updater::updater_error_debug_text(updater.error());
            EXPECT_EQ(updater->endpoints(), std::vector<std::string> { *c.endpoint }) << label;
        } else {
            ASSERT_FALSE(updater) << label;
            EXPECT_EQ(updater.error().kind, *c.refusal) << label;
        }
        // Only the cases with a warning expect a record; the rest expect the helper target to stay
        // silent.
        std::vector<CapturedRecord> expected;
        if (c.warning)
            expected.push_back({ Level::Warn, HELPER_TARGET, *c.warning });
        EXPECT_EQ(captured_records_of(HELPER_TARGET), expected) << label;
    }
}

// The variable takes priority over the settings file. Here the file holds a plain-http override
// that would otherwise make the build fail.
TEST_F(UpdateChecks, TheEnvironmentVariableWinsOverTheSettingsFile)
{
    auto app = start(false);
    set_endpoint_override("http" + server->url("/alt.json").substr(5));
    ::setenv("DerozOzaze__UpdateEndpointUri", server->url("/env.json").c_str(), 1);
    auto updater = helpers::updater_helper::build_updater(app);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->endpoints(), std::vector<std::string> { server->url("/env.json") });

    ::setenv("DerozOzaze__UpdateEndpointUri", "", 1);
    platform::log::clear_captured_records();
    // An empty variable is warned about as invalid, and the build then uses the configured
    // endpoint, not the settings file's override.
    updater = helpers::updater_helper::build_updater(app);
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->endpoints(), std::vector<std::string> { server->url("/update.json") });
    EXPECT_EQ(captured_records_of(HELPER_TARGET),
        (std::vector<CapturedRecord> { { Level::Warn, HELPER_TARGET, invalid_uri_warning("") } }));
}

// Steps run in order and each depends on the flag the step before it left. The tray is rebuilt,
// with "Updated tray menu" logged and one more replacement, only when the flag changes. A failed
// check (malformed manifest, unreachable override) clears the flag like a check finding no
// release.
TEST_F(UpdateChecks, PerLineCheckSetsTheFlagAndRebuildsTheTrayOnlyOnAChange)
{
    auto app = start();
    // A port with nothing listening, so the check fails to connect instead of reaching a server.
    auto unreachable = fmt::format("https://127.0.0.1:{}/update.json", test_support::unused_loopback_port());
    // records holds level and message prefix pairs for the check target, compared one by one after
    // each step.
    struct Step {
        const char* what;
        std::function<void()> arrange;
        bool flag;
        int menus;
        std::vector<std::pair<Level, std::string>> records; // message prefixes
    } steps[] = {
        { "a release", [&] { publish("2.0.0"); }, true, 1,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" },
                { Level::Info, "Updated tray menu" } } },
        { "the same release again", [] {}, true, 1,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" } } },
        { "a malformed manifest", [&] { server->serve("/update.json", "{\"version\": "); }, false, 2,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check failed: " },
                { Level::Info, "Updated tray menu" } } },
        { "a release once more", [&] { publish("2.0.0"); }, true, 3,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" },
                { Level::Info, "Updated tray menu" } } },
        { "the running version", [&] { publish("1.0.0"); }, false, 4,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" },
                { Level::Info, "Updated tray menu" } } },
        { "an older version", [&] { publish("0.9.0"); }, false, 4,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" } } },
        { "a release after none", [&] { publish("2.0.0"); }, true, 5,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" },
                { Level::Info, "Updated tray menu" } } },
        { "an unreachable override", [&] { set_endpoint_override(unreachable); }, false, 6,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check failed: " },
                { Level::Info, "Updated tray menu" } } },
        { "a release behind the override",
            [&] {
                // Publishes under a second path, then points the override at it; the release is
                // only reachable through the override.
                publish("2.0.0", "/alt.json");
                set_endpoint_override(server->url("/alt.json"));
            },
            true, 7,
            { { Level::Info, "Checking for updates..." }, { Level::Info, "Update check complete" },
                { Level::Info, "Updated tray menu" } } },
        // Below the standard level: only "Checking for updates..." reaches an output.
        { "a plain http override", [&] { set_endpoint_override("http" + server->url("/alt.json").substr(5)); }, false,
            8,
            { { Level::Info, "Checking for updates..." }, { Level::Debug, "Failed to build updater: " },
                { Level::Info, "Updated tray menu" } } },
    };
    for (auto& step : steps) {
        step.arrange();
        // Clearing after arrange keeps records written while publishing out of the comparison.
        platform::log::clear_captured_records();
        // Runs synchronously, so the flag and tray can be read right after without polling.
        helpers::updater_helper::check_updates_and_refresh_tray(app);
        EXPECT_EQ(update_flag(), step.flag) << step.what;
        EXPECT_EQ(tray_offers_update(), step.flag) << step.what;
        EXPECT_EQ(tray_menu_replacements(), step.menus) << step.what;
        auto records = captured_records_of(CHECK_TARGET);
        ASSERT_EQ(records.size(), step.records.size()) << step.what;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, step.records[i].first) << step.what << ": " << records[i].message;
            EXPECT_TRUE(records[i].message.starts_with(step.records[i].second))
                << step.what << ": " << records[i].message;
        }
    }
}

// The tray rebuilt after a check takes the logged-in and offline flags from the shared state, not
// only the update flag.
TEST_F(UpdateChecks, TheRebuiltTrayKeepsTheConnectionFlags)
{
    auto app = start();
    auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app);
    auth->with_lock([](models::auth_state::AuthFlags& f) {
        f.logged_in = true;
        f.offline = true;
    });
    publish("2.0.0");
    helpers::updater_helper::check_updates_and_refresh_tray(app);
    auto tray = running().headless().tray("main-tray");
    ASSERT_TRUE(tray);
    // Offline wins the status text, while logged_in still selects the logout item.
    EXPECT_EQ(tray->menu.items.at(0).text, "Offline");
    EXPECT_EQ(tray->menu.items.at(2).id, "logout");
    EXPECT_TRUE(tray_offers_update());
    EXPECT_EQ(auth->snapshot(), (models::auth_state::AuthFlags { true, true, true }));
}

// set_update_available returns nullopt when the flag already has the value. On a change it returns
// the logged_in and offline flags the tray needs for a rebuild.
TEST(UpdateFlag, SetUpdateAvailableAnswersOnlyAChangeWithTheOtherFlags)
{
    models::auth_state::AuthenticationState auth;
    auth.with_lock([](models::auth_state::AuthFlags& f) { f.logged_in = true; });
    // The flag starts false, so asking for false is no change.
    EXPECT_EQ(helpers::updater_helper::set_update_available(auth, false), std::nullopt);
    // The pair is logged_in then offline: true and false here.
    EXPECT_EQ(helpers::updater_helper::set_update_available(auth, true), (std::pair { true, false }));
    EXPECT_EQ(helpers::updater_helper::set_update_available(auth, true), std::nullopt);
    EXPECT_EQ(auth.snapshot(), (models::auth_state::AuthFlags { true, false, true }));
    EXPECT_EQ(helpers::updater_helper::set_update_available(auth, false), (std::pair { true, false }));
    EXPECT_FALSE(auth.snapshot().update_available);
}

// The start-up check logs under the main target only. It never sets the flag, never replaces the
// tray menu and writes nothing under the per-line check target.
TEST_F(UpdateChecks, StartupCheckOnlyLogs)
{
    auto app = start();
    auto unreachable = fmt::format("https://127.0.0.1:{}/update.json", test_support::unused_loopback_port());
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Info messages are compared exactly; Warn messages only by their prefix.
        std::vector<std::pair<Level, std::string>> records; // message prefixes; the last one is exact for Info
    } cases[] = {
        { "a release", [&] { publish("2.0.0"); },
            { { Level::Info, "checking for update..." }, { Level::Info, "is update available: true" } } },
        { "the running version", [&] { publish("1.0.0"); },
            { { Level::Info, "checking for update..." }, { Level::Info, "is update available: false" } } },
        { "an older version", [&] { publish("0.9.0"); },
            { { Level::Info, "checking for update..." }, { Level::Info, "is update available: false" } } },
        { "an unreachable override", [&] { set_endpoint_override(unreachable); },
            { { Level::Info, "checking for update..." }, { Level::Warn, "error checking for update: " } } },
        { "a plain http override", [&] { set_endpoint_override("http" + server->url("/alt.json").substr(5)); },
            { { Level::Info, "checking for update..." }, { Level::Warn, "error building updater: " } } },
    };
    for (auto& c : cases) {
        c.arrange();
        platform::log::clear_captured_records();
        // Called directly rather than waited for, so its records can be checked at once.
        startup_update_check_task(app);
        auto records = captured_records_of(MAIN_TARGET);
        ASSERT_EQ(records.size(), c.records.size()) << c.what;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, c.records[i].first) << c.what;
            if (records[i].level == Level::Info)
                EXPECT_EQ(records[i].message, c.records[i].second) << c.what;
            else
                EXPECT_TRUE(records[i].message.starts_with(c.records[i].second))
                    << c.what << ": " << records[i].message;
        }
        EXPECT_FALSE(update_flag()) << c.what;
        EXPECT_EQ(tray_menu_replacements(), 0) << c.what;
        EXPECT_TRUE(captured_records_of(CHECK_TARGET).empty()) << c.what;
    }
}

// The page's check uses the configured endpoint even when an override points elsewhere, as the
// zero hits on the override path show.
TEST_F(UpdateChecks, PagesCheckTheConfiguredEndpointEvenWithAnOverride)
{
    start(false);
    // Publishing creates the archive and its signature file, which the hand-made manifest below
    // reuses with a body and a date.
    publish("2.0.0");
    server->serve("/update.json",
        updater_test::make_manifest(
            "2.0.0", archive_url("2.0.0"), signature_of("2.0.0"), "Fixes", "2024-05-01T12:00:00Z"));
    // Publishes a newer release behind the override, which the page's check must not see.
    publish("3.0.0", "/alt.json");
    set_endpoint_override(server->url("/alt.json"));
    // Calls the updater's check command as the "update" window does, returning the success flag
    // and the response text.
    auto check = [&] { return running().invoke("update", R"({"cmd":"plugin:updater|check","payload":{}})"); };

    auto [ok, text] = check();
    ASSERT_TRUE(ok) << text;
    // The answer carries the offered version, the running version, the date and the body.
    EXPECT_EQ(nlohmann::json::parse(text),
        (nlohmann::json { { "version", "2.0.0" }, { "currentVersion", "1.0.0" }, { "date", "2024-05-01T12:00:00Z" },
            { "body", "Fixes" } }));
    EXPECT_EQ(server->hits("/alt.json"), 0);

    // Empty body and date fields come back as JSON null.
    server->serve(
        "/update.json", updater_test::make_manifest("2.0.0", archive_url("2.0.0"), signature_of("2.0.0"), "", ""));
    std::tie(ok, text) = check();
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(nlohmann::json::parse(text)["body"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(text)["date"], nullptr);

    // A release equal to the running version gives a null answer, not an error.
    publish("1.0.0");
    std::tie(ok, text) = check();
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "null");

    // A manifest that does not parse fails the command, and the error is a non-empty JSON string.
    server->serve("/update.json", "not a manifest");
    std::tie(ok, text) = check();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(nlohmann::json::parse(text).get<std::string>().empty());
    EXPECT_EQ(server->hits("/alt.json"), 0);
}

// An old release offered under a newer version would fail at every installation: no check offers it, and each says
// why in the log. A valid release from the same server is offered as before.
TEST_F(UpdateChecks, NoCheckOffersAReplayedRelease)
{
    // A replayed release offers version 2.0.0 in the manifest but points at the 1.5.0 archive and
    // its signature.
    auto app = start();
    auto page_check = [&] { return running().invoke("update", R"({"cmd":"plugin:updater|check","payload":{}})"); };
    // Keeps only the Warn records of the updater target and expects exactly one refusal, naming
    // the offered version and endpoint and mentioning the signed 1.5.0 release.
    auto expect_refusal_logged = [&](const char* check) {
        auto records = captured_records_of(UPDATER_TARGET);
        std::erase_if(records, [](const CapturedRecord& record) { return record.level != Level::Warn; });
        ASSERT_EQ(records.size(), 1u) << check;
        auto prefix = fmt::format("not offering release 2.0.0 from {}: the signed release is not the offered one: ",
            server->url("/update.json"));
        EXPECT_TRUE(records[0].message.starts_with(prefix)) << check << ": " << records[0].message;
        EXPECT_NE(records[0].message.find("bravik-print-helper 1.5.0"), std::string::npos) << check;
    };

    publish("2.0.0");
    // A genuine release first sets the flag and the tray, so the refusal below visibly clears
    // them.
    helpers::updater_helper::check_updates_and_refresh_tray(app);
    ASSERT_TRUE(update_flag());
    ASSERT_TRUE(tray_offers_update());

    publish_replayed("1.5.0", "2.0.0");
    platform::log::clear_captured_records();
    helpers::updater_helper::check_updates_and_refresh_tray(app);
    EXPECT_FALSE(update_flag());
    EXPECT_FALSE(tray_offers_update());
    // Clearing the flag is a change, so the tray is rebuilt a second time.
    EXPECT_EQ(tray_menu_replacements(), 2);
    auto check_records = captured_records_of(CHECK_TARGET);
    ASSERT_EQ(check_records.size(), 3u);
    // The refusal ends as a completed check, not as a failed one.
    EXPECT_EQ(check_records[1].message, "Update check complete");
    expect_refusal_logged("after a state line");

    platform::log::clear_captured_records();
    // The start-up check also reports no update and logs the same refusal.
    startup_update_check_task(app);
    auto startup_records = captured_records_of(MAIN_TARGET);
    ASSERT_FALSE(startup_records.empty());
    EXPECT_EQ(startup_records.back().message, "is update available: false");
    expect_refusal_logged("at start");

    platform::log::clear_captured_records();
    auto [ok, text] = page_check();
    ASSERT_TRUE(ok) << text;
    // The page receives null, exactly as for no update.
    EXPECT_EQ(text, "null");
    expect_refusal_logged("from the page");

    // The refusal happens before any download, so the old archive is never requested.
    EXPECT_EQ(server->hits("/release-1.5.0.tar.gz"), 0) << "no check downloads the archive";

    // A valid release served afterwards is offered again, so the refusal is not sticky.
    publish("2.0.0");
    std::tie(ok, text) = page_check();
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(nlohmann::json::parse(text)["version"], "2.0.0");
}

// installed_bundle_dir gives the directory above a bin directory holding the program under its
// expected name. A build tree, another executable name, or a bin directory directly under the root
// gives nullopt.
TEST(InstalledBundle, OnlyAProgramAtBinInsideABundleHasOne)
{
    using helpers::updater_helper::installed_bundle_dir;
    struct Case {
        const char* executable;
        std::optional<std::filesystem::path> bundle;
    } cases[] = {
        { "/opt/bravik-print-helper/bin/bravik-print-helper", "/opt/bravik-print-helper" },
        { "/home/u/apps/Bravik/bin/bravik-print-helper", "/home/u/apps/Bravik" },
        // A build tree: replacing "build" would throw the build away.
        { "/work/build/src/bravik-print-helper", std::nullopt },
        { "/opt/b/bin/bph_e2e_app_old", std::nullopt },
        { "/bin/bravik-print-helper", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(installed_bundle_dir(c.executable), c.bundle) << c.executable;
}
