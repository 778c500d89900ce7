/*
 * Fixture behind the update tests. SetUp gives each test a temporary home, a fresh copy of the
 * packaged resources, a bundle installed at version 1.0.0 and a local HTTPS server. start then
 * launches an application whose updater points at that server and bundle, optionally with a tray.
 * The publishing helpers write, sign and serve release archives and manifests, and the other
 * helpers rewrite the settings override or read the flag, the tray and the bundle back.
 */
#include "tests/src/update_fixture.hpp"

#include "platform/autostart/autostart.hpp"
#include "platform/updater/shell_service.hpp"
#include "src/app.hpp"
#include "src/helpers/resource_helper.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

namespace update_test {

using namespace platform::shell;
using bravik_print_helper::models::auth_state::AuthenticationState;

void UpdateFixture::SetUp()
{
    // Capture is installed before anything logs, so every record of the test can be inspected.
    platform::log::install_capture();
    platform::log::clear_captured_records();
    ::unsetenv(bravik_print_helper::helpers::resource_helper::UPDATE_ENDPOINT_VARIABLE);
    ::unsetenv(bravik_print_helper::helpers::tray_helper::DEVELOPMENT_MODE_VARIABLE);
    m_home = std::make_unique<test_support::TempHome>();
    auto resources = bravik_print_helper::helpers::resource_helper::resources_dir();
    // The resources directory is emptied and refilled from the source tree's packaging, so icons
    // and settings removed or rewritten by an earlier test are restored.
    fs::remove_all(resources);
    fs::create_directories(resources);
    fs::copy(fs::path(BPH_SOURCE_DIR) / "packaging/Resources", resources, fs::copy_options::recursive);

    // The bundle sits under the fixture's temporary directory, in an opt-style layout, at version
    // 1.0.0.
    bundle = dir.path() / "opt" / "bravik-print-helper";
    updater_test::make_bundle(bundle, "1.0.0");
    server = std::make_unique<updater_test::TestServer>(&s_certificates);
}

void UpdateFixture::TearDown()
{
    // The application is stopped before the server it checks against and the home it uses are
    // removed.
    m_running.reset();
    server.reset();
    m_home.reset();
    ::unsetenv(bravik_print_helper::helpers::resource_helper::UPDATE_ENDPOINT_VARIABLE);
}

AppHandle UpdateFixture::start(bool with_tray)
{
    auto builder = create_app_builder();
    // The state objects are shared: the tests read the same AuthenticationState the application
    // updates.
    builder.register_managed_state(std::make_shared<AuthenticationState>());
    builder.register_managed_state(std::make_shared<bravik_print_helper::helpers::tray_helper::TrayRefresher>());
    builder.register_managed_state(std::make_shared<platform::autostart::LaunchAtLogin>(
        platform::autostart::register_launch_at_login_service("Bravik Print Helper", "test.bravik.helper")));
    platform::updater::UpdaterServiceSettings settings;
    settings.endpoints = { server->url("/update.json") };
    settings.pubkey_base64 = s_key.pubkey_base64;
    // The running version is 1.0.0, so 2.0.0 counts as an update while 1.0.0 and 0.9.0 do not.
    settings.current_version = version("1.0.0");
    settings.bundle_dir = bundle;
    settings.main_executable = "bin/bravik-print-helper";
    settings.test_ca_file = s_certificates.ca_file;
    platform::updater::register_updater_service(builder, std::move(settings));
    builder.set_command_dispatcher(bravik_print_helper::dispatch_command);

    auto config = test_support::test_shell_config();
    // Allows the updater check command from any window, which the page-check tests invoke.
    config.authority = create_capability_authority({ { "plugin:updater|check", "*", true } });
    // A spawned replacement only increments the restart counter, so no real process is started.
    config.spawn_replacement = [counter = m_restarts] { ++*counter; };
    m_running = std::make_unique<test_support::RunningApp>(std::move(builder), std::move(config));
    EXPECT_TRUE(m_running->started());
    auto app = m_running->app();
    if (with_tray) {
        // The tray starts with no icon and no menu; the menu replacement count then starts from
        // this empty state.
        TraySpec spec { "main-tray", {}, IconIsTemplate::Yes, {} };
        EXPECT_TRUE(create_tray(app, std::move(spec), {}).has_value());
    }
    return app;
}

void UpdateFixture::publish(
    const std::string& release_version, const TarBuilder& tar, const MinisignKey& key, const std::string& manifest_path)
{
    // Archive, signature and served paths all follow the release-<version>.tar.gz pattern that
    // archive_url and signature_of rely on.
    auto archive = dir.path() / ("release-" + release_version + ".tar.gz");
    tar.write(archive);
    // The signature carries a comment naming the release, which a replayed release's refusal
    // message quotes.
    auto signature = updater_test::sign_file(
        key, archive, updater_test::SignatureKind::Prehashed, updater_test::release_comment(release_version));
    server->serve("/release-" + release_version + ".tar.gz", updater_test::read_file(archive));
    server->serve(manifest_path, updater_test::make_manifest(release_version, archive_url(release_version), signature));
}

void UpdateFixture::publish(const std::string& release_version, const std::string& manifest_path)
{
    // Default publication: a release tree for that version, signed with the fixture's key.
    publish(release_version, TarBuilder().release_tree(release_version), s_key, manifest_path);
}

void UpdateFixture::publish_replayed(const std::string& old_version, const std::string& offered_version)
{
    // The old version is first published normally and its manifest then overwritten, leaving its
    // archive and signature served under a manifest offering the newer version.
    publish(old_version);
    server->serve("/update.json",
        updater_test::make_manifest(offered_version, archive_url(old_version), signature_of(old_version)));
}

std::string UpdateFixture::signature_of(const std::string& release_version) const
{
    // Reads the .minisig file beside that version's archive, so the version must have been
    // published first.
    return updater_test::read_file(dir.path() / ("release-" + release_version + ".tar.gz.minisig"));
}

std::string UpdateFixture::archive_url(const std::string& release_version) const
{
    return server->url("/release-" + release_version + ".tar.gz");
}

void UpdateFixture::set_endpoint_override(const std::optional<std::string>& uri)
{
    // An empty Client object means no override, as a test with no override expects.
    nlohmann::json client = nlohmann::json::object();
    if (uri)
        client["UpdateEndpointUri"] = *uri;
    auto path = bravik_print_helper::helpers::resource_helper::resources_dir() / "appsettings.json";
    // The file is truncated and rewritten on every call, so only the latest override remains.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << nlohmann::json { { "Client", client } }.dump(2);
}

int UpdateFixture::tray_menu_replacements()
{
    auto tray = m_running->headless().tray("main-tray");
    // -1 marks a missing tray, so it never equals an expected count.
    return tray ? tray->menu_replacements : -1;
}

bool UpdateFixture::tray_offers_update()
{
    auto tray = m_running->headless().tray("main-tray");
    if (!tray)
        return false;
    for (auto const& item : tray->menu.items)
        if (item.id == "update" && item.text == "Update available")
            return true;
    return false;
}

bool UpdateFixture::update_flag()
{
    return get_managed_state<AuthenticationState>(m_running->app())->snapshot().update_available;
}

std::map<std::string, std::string> UpdateFixture::bundle_state() const
{
    return updater_test::snapshot_tree(bundle);
}

std::vector<std::string> UpdateFixture::names_beside_bundle() const
{
    auto names = updater_test::list_names(bundle.parent_path());
    // The update lock file beside the bundle is left out, so only release leftovers appear in the
    // list.
    std::erase(names, ".bravik-print-helper.update-lock");
    return names;
}

}
