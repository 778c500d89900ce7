// "start_update": the installation task's records, standard output line and outcome event for every way it can end,
// the bundle after each, and the restart after a successful installation.
#include "src/commands/update.hpp"
#include "tests/src/update_fixture.hpp"
#include "tests/support/raw_loopback_server.hpp"

#include <fmt/format.h>

#include <mutex>

using namespace bravik_print_helper;
using namespace update_test;
using platform::log::Level;
using test_support::eventually;

namespace {

// Adds three things to the shared update fixture: an update window, a recorder for the
// "tauri_update_event" payloads, and a way to run the installation task on the test thread with
// standard output captured. The shell's listener may call back on another thread, so the recorded
// list is guarded by m_mutex.
class UpdateInstallation : public UpdateFixture {
protected:
    // The tray is left out. The window labelled "update" is what lets the task run at all;
    // WithoutTheUpdateWindowTheTaskDoesNothing shows that nothing happens without it.
    platform::shell::AppHandle start_with_update_window()
    {
        auto app = start(false);
        platform::shell::WindowSpec spec { "update", "/update", "Update Bravik Print Helper", 720, 360, false, true };
        EXPECT_TRUE(platform::shell::build_webview_window(app, std::move(spec)).has_value());
        listen(app);
        return app;
    }

    // Each payload is stored as its dumped JSON text, so an outcome of Success is recorded as
    // "\"Success\"", quotes included.
    void listen(const platform::shell::AppHandle& app)
    {
        platform::shell::listen_event(app, "tauri_update_event", [this](const nlohmann::json& payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(payload.dump());
        });
    }

    // std::exchange hands back everything recorded so far and leaves the list empty. The case loop
    // below relies on this to see exactly one event per case.
    std::vector<std::string> take_events()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

    // Runs the task on this thread and gives what it wrote on standard output.
    std::string run_task(const platform::shell::AppHandle& app)
    {
        // Capture has to start before the task does, because a failed check prints its error line
        // on standard output. The task returns only when finished, so the capture is complete when
        // it is read.
        testing::internal::CaptureStdout();
        commands::update::start_update_task(app);
        return testing::internal::GetCapturedStdout();
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

}

// The outcome's JSON form is just the quoted enum name. This is why the tests compare recorded
// events with strings such as "\"Error\"".
TEST(UpdateOutcomeEvent, PayloadIsTheJsonStringOfTheOutcome)
{
    auto success = commands::update::serialize_update_outcome_event(
        "tauri_update_event", commands::update::UpdateOutcome::Success);
    ASSERT_TRUE(success);
    EXPECT_EQ(success->name, "tauri_update_event");
    EXPECT_EQ(success->payload_json, "\"Success\"");
    auto error = commands::update::serialize_update_outcome_event(
        "tauri_update_event", commands::update::UpdateOutcome::Error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload_json, "\"Error\"");
}

// The bundle is at 1.0.0 and 2.0.0 is offered, signed with the fixture's key. Records from
// start-up are cleared so only the task's own records are compared. Nothing may be left beside the
// bundle after installing.
TEST_F(UpdateInstallation, InstallsASignedReleaseSendsSuccessAndRestarts)
{
    auto app = start_with_update_window();
    publish("2.0.0");
    platform::log::clear_captured_records();
    auto output = run_task(app);

    EXPECT_EQ(output, "");
    EXPECT_EQ(captured_records_of(UPDATE_TARGET),
        (std::vector<platform::log::CapturedRecord> {
            { Level::Info, UPDATE_TARGET, "Update found. Downloading now." },
            { Level::Info, UPDATE_TARGET, "Update installed" },
        }));
    EXPECT_EQ(take_events(), std::vector<std::string> { "\"Success\"" });
    EXPECT_EQ(updater_test::read_file(bundle / "bin/bravik-print-helper"), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(names_beside_bundle(), std::vector<std::string> { "bravik-print-helper" });
    // The restart is counted on another path than the task's return, so the test waits for it
    // rather than reading it at once.
    EXPECT_TRUE(eventually([&] { return restarts() == 1; }));
    auto exit = running().wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->value_or(-1), 0) << "the old process ends with 0";
    EXPECT_FALSE(update_flag()) << "installing never touches the flag";
}

// All cases share one application, server and settings file. Each arrange step must therefore undo
// what earlier ones left, and every case compares the bundle with the single snapshot taken before
// the first.
TEST_F(UpdateInstallation, EveryFailureSendsErrorAndLeavesTheBundleAsItWas)
{
    auto app = start_with_update_window();
    // A port with nothing listening makes the check fail with a Network error.
    auto unreachable = fmt::format("https://127.0.0.1:{}/update.json", test_support::unused_loopback_port());
    auto before = bundle_state();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // Pairs of level and message prefix, matched in order against the task's records.
        std::vector<std::pair<Level, std::string>> records; // message prefixes
        std::string output; // prefix; "" for none
        // Only the text after "not offering release 2.0.0 from <manifest url>: ". The full message
        // is a Warn record under UPDATER_TARGET.
        const char* refusal = nullptr; // the updater's warning, when its check refuses the release
    } cases[] = {
        { "the running version", [&] { publish("1.0.0"); }, { { Level::Info, "No update available" } }, "" },
        { "an older version", [&] { publish("0.9.0"); }, { { Level::Info, "No update available" } }, "" },
        { "an unreachable endpoint", [&] { set_endpoint_override(unreachable); }, {},
            "Error checking for update: Network(" },
        { "a malformed manifest",
            [&] {
                // Clears the unreachable override that the previous case left in the settings
                // file.
                set_endpoint_override(std::nullopt);
                server->serve("/update.json", "[1, 2");
            },
            {}, "Error checking for update: InvalidManifest(" },
        { "a tampered archive",
            [&] {
                publish("2.0.0");
                auto archive = updater_test::read_file(dir.path() / "release-2.0.0.tar.gz");
                // One bit of the served archive is flipped after publishing. The manifest still
                // carries the signature of the original bytes, so the download fails with
                // InvalidSignature.
                archive[archive.size() / 2] ^= 0x01;
                server->serve("/release-2.0.0.tar.gz", archive);
            },
            { { Level::Info, "Update found. Downloading now." },
                { Level::Error, "Error installing update: InvalidSignature(" } },
            "" },
        { "a signature by another key", [&] { publish("2.0.0", TarBuilder().release_tree("2.0.0"), s_other_key); },
            { { Level::Info, "No update available" } }, "", "release signature rejected: signed with key " },
        { "an archive entry leaving the release",
            [&] { publish("2.0.0", TarBuilder().release_tree("2.0.0").file("../escaped", "x"), s_key); },
            { { Level::Info, "Update found. Downloading now." },
                { Level::Error, "Error installing update: UnsafeArchive(" } },
            "" },
        { "an archive redirected to http",
            [&] {
                publish("2.0.0");
                // The archive URL now answers with a redirect to plain http, which installing
                // reports as InsecureTransport.
                server->redirect("/release-2.0.0.tar.gz", "http://127.0.0.1:1/release-2.0.0.tar.gz");
            },
            { { Level::Info, "Update found. Downloading now." },
                { Level::Error, "Error installing update: InsecureTransport(" } },
            "" },
        { "an old release under a newer version", [&] { publish_replayed("1.5.0", "2.0.0"); },
            { { Level::Info, "No update available" } }, "", "the signed release is not the offered one: " },
        { "a release without the web-view host",
            [&] {
                // The archive has the binary and the archive module but not lib/bph-webview-host.
                // Installation names that missing path in IncompleteRelease.
                publish("2.0.0",
                    TarBuilder()
                        .file("bin/bravik-print-helper", "#!/bin/sh\necho 2.0.0\n", 0755)
                        .file("lib/libbph-archive.so", updater_test::archive_module_bytes()),
                    s_key);
            },
            { { Level::Info, "Update found. Downloading now." },
                { Level::Error, "Error installing update: IncompleteRelease(\"lib/bph-webview-host is missing\")" } },
            "" },
        { "a plain http override",
            [&] {
                publish("2.0.0");
                set_endpoint_override("http" + server->url("/update.json").substr(5));
            },
            { { Level::Error, "Error building updater: InsecureTransport(" } }, "" },
    };
    for (auto& c : cases) {
        c.arrange();
        platform::log::clear_captured_records();
        // Taken before the task runs so the plain http case can prove the manifest was never
        // fetched.
        auto manifest_hits = server->hits("/update.json");
        auto output = run_task(app);

        auto records = captured_records_of(UPDATE_TARGET);
        ASSERT_EQ(records.size(), c.records.size()) << c.what;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, c.records[i].first) << c.what;
            EXPECT_TRUE(records[i].message.starts_with(c.records[i].second)) << c.what << ": " << records[i].message;
        }
        auto refusals = captured_records_of(UPDATER_TARGET);
        // Only the updater's warnings count as refusals; its records at other levels are dropped.
        std::erase_if(refusals, [](const auto& record) { return record.level != Level::Warn; });
        if (c.refusal) {
            ASSERT_EQ(refusals.size(), 1u) << c.what;
            // Every refusing case uses the default manifest path and the offered version 2.0.0, so
            // the prefix can be built here.
            auto prefix = fmt::format("not offering release 2.0.0 from {}: {}", server->url("/update.json"), c.refusal);
            EXPECT_TRUE(refusals[0].message.starts_with(prefix)) << c.what << ": " << refusals[0].message;
        } else {
            EXPECT_EQ(refusals, std::vector<platform::log::CapturedRecord> {}) << c.what;
        }
        if (c.output.empty()) {
            EXPECT_EQ(output, "") << c.what;
        } else {
            // Check errors appear as a single line of the form "Error checking for update:
            // Kind(...)".
            EXPECT_TRUE(output.starts_with(c.output)) << c.what << ": " << output;
            EXPECT_TRUE(output.ends_with(")\n")) << c.what << ": " << output;
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << c.what;
        }
        // Every way of ending without an install, "no update" included, sends one "Error" event.
        EXPECT_EQ(take_events(), std::vector<std::string> { "\"Error\"" }) << c.what;
        EXPECT_EQ(bundle_state(), before) << c.what;
        EXPECT_EQ(names_beside_bundle(), std::vector<std::string> { "bravik-print-helper" }) << c.what;
        if (std::string_view(c.what) == "a plain http override") {
            EXPECT_EQ(server->hits("/update.json"), manifest_hits) << "refused before any network access";
        }
    }
    // After all cases nothing restarted, and the event loop is still running.
    EXPECT_EQ(restarts(), 0);
    EXPECT_TRUE(running().headless().loop_running());
}

// Without the update window the task fetches nothing: no manifest request, no records, no events.
TEST_F(UpdateInstallation, WithoutTheUpdateWindowTheTaskDoesNothing)
{
    auto app = start(false);
    listen(app);
    publish("2.0.0");
    auto before = bundle_state();
    platform::log::clear_captured_records();
    auto output = run_task(app);
    EXPECT_EQ(output, "");
    EXPECT_TRUE(captured_records_of(UPDATE_TARGET).empty());
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(server->hits("/update.json"), 0);
    EXPECT_EQ(bundle_state(), before);
    EXPECT_EQ(restarts(), 0);
}

// The command answers "null" at once and runs the task in the background, so the records arrive
// later. Two calls with only 1.0.0 offered give four records: "Updating..." and "No update
// available" twice each. The first of them is "Updating...". Each call sends its own "Error"
// event.
TEST_F(UpdateInstallation, TheCommandAnswersNullAtOnceAndEachCallSendsItsOwnEvent)
{
    start_with_update_window();
    publish("1.0.0");
    platform::log::clear_captured_records();
    for (int call = 0; call < 2; ++call) {
        auto [ok, text] = running().invoke("update", R"({"cmd":"start_update","payload":{}})");
        EXPECT_TRUE(ok);
        EXPECT_EQ(text, "null");
    }
    EXPECT_TRUE(eventually([&] { return captured_records_of(UPDATE_TARGET).size() == 4; }));
    auto records = captured_records_of(UPDATE_TARGET);
    EXPECT_EQ(std::count(records.begin(), records.end(),
                  platform::log::CapturedRecord { Level::Info, UPDATE_TARGET, "Updating..." }),
        2);
    EXPECT_EQ(std::count(records.begin(), records.end(),
                  platform::log::CapturedRecord { Level::Info, UPDATE_TARGET, "No update available" }),
        2);
    EXPECT_EQ(records.front().message, "Updating...");
    std::vector<std::string> events;
    EXPECT_TRUE(eventually([&] {
        auto more = take_events();
        events.insert(events.end(), more.begin(), more.end());
        return events.size() >= 2;
    }));
    EXPECT_EQ(events, (std::vector<std::string> { "\"Error\"", "\"Error\"" }));
}
