// Fixture for the application's update checks and installation: the application on the headless shell with the
// updater service registered against a loopback HTTPS update server (a test certificate authority and minisign test
// keys made with the real tools), a bundle of version 1.0.0 in a temporary directory, a temporary HOME, the private
// Resources directory beside the test binary and the captured log.
//
// Model: keys and certificates are made once per test program; everything else belongs to one test.
#pragma once

#include "platform/log/capture.hpp"
#include "platform/semver/semver.hpp"
#include "platform/shell/shell.hpp"
#include "tests/platform/updater/test_support.hpp"
#include "tests/platform/updater/update_suite.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_records.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace platform::log {
// Readable records in failure messages.
inline void PrintTo(const CapturedRecord& record, std::ostream* out)
{
    *out << level_name(record.level) << " " << record.target << " \"" << record.message << "\"";
}
}

namespace update_test {

namespace fs = std::filesystem;
using test_support::captured_records_of;
using updater_test::MinisignKey;
using updater_test::TarBuilder;
using updater_test::version;

inline constexpr const char* HELPER_TARGET = "bravik_print_helper::helpers::updater_helper";
inline constexpr const char* CHECK_TARGET = "bravik_print_helper::plugins::tauri_plugin_process_manager";
inline constexpr const char* MAIN_TARGET = "bravik_print_helper";
inline constexpr const char* UPDATE_TARGET = "bravik_print_helper::commands::update";
inline constexpr const char* UPDATER_TARGET = "platform::updater";

class UpdateFixture : public updater_test::UpdateSuite {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the application with the updater service (configured endpoint: this server's "/update.json") and the
    // state the modules look up. `with_tray`: also the status item "main-tray" with an empty menu.
    platform::shell::AppHandle start(bool with_tray = true);
    test_support::RunningApp& running() { return *m_running; }

    // Serves `tar` signed with `key` as the release, and at `manifest_path` a manifest offering `version`.
    void publish(const std::string& version, const TarBuilder& tar, const MinisignKey& key,
        const std::string& manifest_path = "/update.json");
    void publish(const std::string& version, const std::string& manifest_path = "/update.json");
    // A replayed release: publishes `old_version` as it was signed, then a manifest offering it as `offered_version`.
    void publish_replayed(const std::string& old_version, const std::string& offered_version);
    // The signature text and the archive URL of a published version.
    [[nodiscard]] std::string signature_of(const std::string& version) const;
    [[nodiscard]] std::string archive_url(const std::string& version) const;
    // `UpdateEndpointUri` in the bundle's settings file; nullopt leaves it out.
    void set_endpoint_override(const std::optional<std::string>& uri);

    [[nodiscard]] int tray_menu_replacements();
    [[nodiscard]] bool tray_offers_update();
    [[nodiscard]] bool update_flag();
    [[nodiscard]] int restarts() const { return m_restarts->load(); }

    // The bundle and everything beside it, for before/after comparisons.
    [[nodiscard]] std::map<std::string, std::string> bundle_state() const;
    [[nodiscard]] std::vector<std::string> names_beside_bundle() const;

    updater_test::TempDir dir;
    fs::path bundle;
    std::unique_ptr<updater_test::TestServer> server;

private:
    std::unique_ptr<test_support::TempHome> m_home;
    std::unique_ptr<test_support::RunningApp> m_running;
    std::shared_ptr<std::atomic<int>> m_restarts = std::make_shared<std::atomic<int>>(0);
};

}
