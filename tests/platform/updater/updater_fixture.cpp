/*
 * Gives each test a fresh 1.0.0 bundle under dir/opt, an HTTPS server that the shared test
 * authority vouches for, and a plain HTTP server. publish fills the HTTPS server's archive and
 * manifest routes. builder and the make_updater overloads point an updater at that manifest.
 * offered_release rebuilds what the manifest offers, so installation tests can go straight to
 * download_and_install_update without a check.
 */
#include "updater_fixture.hpp"

#include "platform/updater/manifest.hpp"

namespace updater_test {

using namespace platform::updater;

void UpdaterFixture::SetUp()
{
    parent = dir.path() / "opt";
    bundle = parent / "bravik-print-helper";
    make_bundle(bundle, "1.0.0");
    archive = dir.path() / "release.tar.gz";
    server = std::make_unique<TestServer>(&s_certificates);
    plain_server = std::make_unique<TestServer>(nullptr);
}

void UpdaterFixture::publish(const std::string& release_version, const TarBuilder& tar, SignatureKind kind,
    const std::optional<std::string>& trusted_comment)
{
    tar.write(archive);
    published_version = release_version;
    // value_or only fills in the release tool's comment when nothing was given; an explicit empty
    // string reaches sign_file as is, and minisign's own comment stays.
    signature = sign_file(s_key, archive, kind, trusted_comment.value_or(release_comment(release_version)));
    server->serve("/release.tar.gz", read_file(archive));
    server->serve("/update.json", make_manifest(release_version, server->url("/release.tar.gz"), signature));
}

UpdaterBuilder UpdaterFixture::builder(const std::string& pubkey_base64) const
{
    auto result = create_updater_builder({ server->url("/update.json") }, pubkey_base64);
    // Without this authority the loopback certificate does not verify, and every request fails as
    // a network error.
    set_test_certificate_authority_file(result, s_certificates.ca_file);
    return result;
}

Updater UpdaterFixture::make_updater() const
{
    return make_updater(s_key.pubkey_base64);
}

Updater UpdaterFixture::make_updater(const std::string& pubkey_base64) const
{
    auto updater = finish_updater_builder(builder(pubkey_base64));
    // Throws with the debug text, so a test that needs a working updater stops on the reason
    // instead of on an empty result.
    if (!updater)
        throw std::runtime_error(updater_error_debug_text(updater.error()));
    return std::move(*updater);
}

Updater UpdaterFixture::make_updater(const UpdateLimits& limits) const
{
    auto b = builder(s_key.pubkey_base64);
    set_test_update_limits(b, limits);
    auto updater = finish_updater_builder(std::move(b));
    if (!updater)
        throw std::runtime_error(updater_error_debug_text(updater.error()));
    return std::move(*updater);
}

ReleaseLayout UpdaterFixture::layout()
{
    return { .main_executable = "bin/bravik-print-helper", .executables = { "lib/bph-webview-host" } };
}

Release UpdaterFixture::offered_release() const
{
    // Without a prior publish there is no archive on the server and no signature to describe.
    if (published_version.empty())
        throw std::runtime_error("nothing is published");
    Release release;
    release.version = published_version;
    release.current_version = "1.0.0";
    release.target = std::string(current_platform_key());
    release.download_url = server->url("/release.tar.gz");
    release.signature = signature;
    return release;
}

std::string UpdaterFixture::run_bundle() const
{
    return run_and_read_output({ (bundle / "bin/bravik-print-helper").string() });
}

void UpdaterFixture::expect_no_leftovers() const
{
    auto names = list_names(parent);
    // The installation lock may remain after an installation, so it is removed from the list
    // before the comparison.
    std::erase(names, ".bravik-print-helper.update-lock");
    EXPECT_EQ(names, std::vector<std::string> { "bravik-print-helper" });
}

}
