/*
 * Drives the updater end to end against loopback servers: building an updater from endpoints and a
 * public key, checking a manifest for a newer release, and downloading and installing a signed
 * tar.gz over the bundle. Most tests are case tables run in one loop. Each case arranges the
 * server with publish, serve or redirect, then hands back the key, endpoint, updater or release to
 * use. The failure tests compare snapshots of the bundle before and after, and require that only
 * the bundle and its lock remain beside it. The release tool runs as a separate program, so the
 * tests can check that what it makes and refuses matches the updater.
 */
#include "tests/support/log_records.hpp"
#include "tests/support/raw_loopback_server.hpp"
#include "updater_fixture.hpp"

#include "platform/log/capture.hpp"
#include "platform/updater/manifest.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <future>

using namespace platform::updater;
using namespace updater_test;

namespace {

// An empty subclass that gives these tests their own suite name; all of their state comes from
// UpdaterFixture.
class Updates : public UpdaterFixture { };

}

TEST_F(Updates, EndpointsMustBeAbsoluteHttpsUrls)
{
    struct Case {
        std::string endpoint;
        std::optional<UpdaterErrorKind> refusal;
    };
    // https is matched whatever its case. http in either case and ftp are InsecureTransport, and
    // text with no scheme, empty text included, is InvalidEndpoint.
    const Case cases[] = {
        { "https://127.0.0.1:1/Download/DerozOzaze/update.json", std::nullopt },
        { "HTTPS://127.0.0.1:1/update.json", std::nullopt },
        { "http://127.0.0.1:1/update.json", UpdaterErrorKind::InsecureTransport },
        { "HTTP://127.0.0.1:1/update.json", UpdaterErrorKind::InsecureTransport },
        { "ftp://127.0.0.1/update.json", UpdaterErrorKind::InsecureTransport },
        { "127.0.0.1/update.json", UpdaterErrorKind::InvalidEndpoint },
        { "", UpdaterErrorKind::InvalidEndpoint },
    };
    for (const auto& c : cases) {
        auto b = builder(s_key.pubkey_base64);
        auto before = b.endpoints();
        // Each case starts from a fresh builder that already holds the fixture's valid endpoint,
        // so a refused call can be compared with that state.
        auto set = set_update_endpoints(b, { c.endpoint });
        if (!c.refusal) {
            EXPECT_TRUE(set) << c.endpoint;
            EXPECT_EQ(b.endpoints(), std::vector<std::string> { c.endpoint });
            EXPECT_TRUE(finish_updater_builder(std::move(b))) << c.endpoint;
            continue;
        }
        ASSERT_FALSE(set) << c.endpoint;
        EXPECT_EQ(set.error().kind, *c.refusal) << c.endpoint << ": " << updater_error_debug_text(set.error());
        EXPECT_EQ(b.endpoints(), before) << "a refused endpoint leaves the builder as it was";

        // The same endpoint given at creation is refused when the builder is finished.
        auto direct = finish_updater_builder(create_updater_builder({ c.endpoint }, s_key.pubkey_base64));
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error().kind, *c.refusal);
    }
}

TEST_F(Updates, FinishingRefusesNoEndpointAndABadKey)
{
    // An empty endpoint list is only refused at finishing, and with the same kind as a malformed
    // endpoint.
    auto none = finish_updater_builder(create_updater_builder({}, s_key.pubkey_base64));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, UpdaterErrorKind::InvalidEndpoint);
    auto bad_key = finish_updater_builder(builder("not a key"));
    ASSERT_FALSE(bad_key);
    EXPECT_EQ(bad_key.error().kind, UpdaterErrorKind::InvalidPublicKey);
}

TEST_F(Updates, ErrorTextsNameTheKindAndTheDetails)
{
    // The details hold quotes, so the debug form shows its escaping: each inner quote gains a
    // backslash, and the whole details are quoted again inside the kind's name.
    UpdaterError error { UpdaterErrorKind::Network, "https://x/update.json: \"refused\"" };
    EXPECT_EQ(updater_error_text(error), "network error: https://x/update.json: \"refused\"");
    EXPECT_EQ(updater_error_debug_text(error), "Network(\"https://x/update.json: \\\"refused\\\"\")");
}

TEST_F(Updates, OffersOnlyAGreaterVersion)
{
    struct Case {
        const char* offered;
        bool release;
    };
    // Against 1.0.0, by semantic-version order: a pre-release of 1.0.1 is newer, build metadata is
    // ignored so 1.0.0+build.9 equals 1.0.0, and 1.0.0-rc.1 ranks below 1.0.0.
    const Case cases[] = {
        { "1.0.1", true },
        { "2.0.0", true },
        { "1.0.1-beta.1", true },
        { "1.0.0", false },
        { "1.0.0+build.9", false },
        { "0.9.9", false },
        { "1.0.0-rc.1", false },
    };
    // One updater serves every case; each publish replaces the manifest and archive routes, so the
    // next check sees the new version.
    auto updater = make_updater();
    for (const auto& c : cases) {
        publish(c.offered, TarBuilder().release_tree(c.offered));
        auto result = check_for_update(updater, version("1.0.0"), layout().main_executable);
        ASSERT_TRUE(result) << c.offered << ": " << updater_error_debug_text(result.error());
        EXPECT_EQ(result->has_value(), c.release) << c.offered;
    }
}

// The manifest is not signed: a server can offer an old, validly signed release under a newer version. The check
// refuses it as the installation would, before any download, and says why in the log.
TEST_F(Updates, TheCheckOffersNothingThatTheInstallationRefuses)
{
    platform::log::install_capture();
    // Publishes a correct 2.0.0 archive signed with the given trusted comment, and returns the
    // release key, which matches that signature.
    auto signed_as = [&](const std::string& trusted_comment) {
        publish("2.0.0", TarBuilder().release_tree("2.0.0"), SignatureKind::Prehashed, trusted_comment);
        return s_key.pubkey_base64;
    };
    // Replaces only the signature that the manifest carries and leaves the published archive as it
    // is.
    auto serve_signature = [&](std::string text) {
        signature = std::move(text);
        server->serve("/update.json", make_manifest("2.0.0", server->url("/release.tar.gz"), signature));
    };
    struct Case {
        const char* name;
        std::function<std::string()> arrange; // publishes; gives the key to check with
        UpdaterErrorKind kind;
        const char* detail;
    };
    const Case cases[] = {
        { "an old signed release under a newer manifest version", [&] { return signed_as(release_comment("1.5.0")); },
            UpdaterErrorKind::VersionMismatch, "bravik-print-helper 1.5.0" },
        { "the old release's comment rewritten to the offered version",
            [&] {
                auto key = signed_as(release_comment("1.5.0"));
                auto rewritten = signature;
                // minisign's global signature covers the trusted comment, so this edit must fail
                // as InvalidSignature, not as a version mismatch.
                rewritten.replace(rewritten.find("1.5.0"), 5, "2.0.0");
                serve_signature(rewritten);
                return key;
            },
            UpdaterErrorKind::InvalidSignature, "trusted comment" },
        { "another program's release",
            [&] { return signed_as("printer-probe 2.0.0 " + std::string(current_platform_key())); },
            UpdaterErrorKind::VersionMismatch, "printer-probe 2.0.0" },
        { "signed for another platform", [&] { return signed_as("bravik-print-helper 2.0.0 linux-riscv64"); },
            UpdaterErrorKind::VersionMismatch, "linux-riscv64" },
        { "minisign's own trusted comment", [&] { return signed_as("timestamp:1 file:x"); },
            UpdaterErrorKind::VersionMismatch, "timestamp:1" },
        { "signed with another key",
            [&] {
                // The archive is signed with the release key, but the updater is built to trust
                // the other key.
                signed_as(release_comment("2.0.0"));
                return s_other_key.pubkey_base64;
            },
            UpdaterErrorKind::InvalidSignature, "but the trusted key is" },
        { "a signature that is not minisign's",
            [&] {
                auto key = signed_as(release_comment("2.0.0"));
                serve_signature("sig");
                return key;
            },
            UpdaterErrorKind::InvalidSignature, "malformed signature" },
    };
    for (const auto& c : cases) {
        // A new updater for each case, because a case may return a different public key.
        auto updater = make_updater(c.arrange());
        // Cleared after the updater is built, so only records from the check and the installation
        // are counted.
        platform::log::clear_captured_records();
        auto checked = check_for_update(updater, version("1.0.0"), layout().main_executable);
        ASSERT_TRUE(checked) << c.name << ": " << updater_error_debug_text(checked.error());
        // A release that would be refused makes the check succeed with no offer, not fail.
        EXPECT_FALSE(checked->has_value()) << c.name;

        // offered_release goes around the check, so the installation's own refusal is exercised
        // with the same kind and detail.
        auto installed = download_and_install_update(updater, offered_release(), bundle, layout());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().kind, c.kind) << c.name << ": " << updater_error_debug_text(installed.error());
        EXPECT_NE(installed.error().details.find(c.detail), std::string::npos)
            << c.name << ": " << installed.error().details;
        auto records = test_support::captured_records_of("platform::updater");
        // Exactly one warning in all, and its text is built from the installation's error, so the
        // check refused for the same reason and the installation logged nothing under this target.
        ASSERT_EQ(records.size(), 1u) << c.name;
        EXPECT_EQ(records[0].level, platform::log::Level::Warn) << c.name;
        EXPECT_EQ(records[0].message,
            fmt::format("not offering release 2.0.0 from {}: {}", server->url("/update.json"),
                updater_error_text(installed.error())))
            << c.name;
        // Each of these refusals rests on the signature and its comment, so the archive is never
        // requested.
        EXPECT_EQ(server->hits("/release.tar.gz"), 0) << c.name;
    }

    // The control case: a correctly signed release is offered with the manifest's signature, and
    // no warning is logged.
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    platform::log::clear_captured_records();
    auto checked = check_for_update(make_updater(), version("1.0.0"), layout().main_executable);
    ASSERT_TRUE(checked && *checked);
    EXPECT_EQ((*checked)->version, "2.0.0");
    EXPECT_EQ((*checked)->signature, signature);
    EXPECT_TRUE(test_support::captured_records_of("platform::updater").empty());
}

TEST_F(Updates, AReleaseCarriesTheManifestsFields)
{
    publish("3.12.0", TarBuilder().release_tree("3.12.0"));
    // Replaces publish's manifest with one carrying multi-line notes and a date with a non-UTC
    // offset, and keeps publish's signature.
    server->serve("/update.json",
        make_manifest(
            "3.12.0", server->url("/release.tar.gz"), signature, "Line one\nLine two", "2024-06-30T08:15:00+02:00"));
    // The current version has a large patch number and must come back unchanged as
    // current_version.
    auto result = check_for_update(make_updater(), version("3.11.22005"), layout().main_executable);
    ASSERT_TRUE(result && *result);
    const Release& release = **result;
    EXPECT_EQ(release.version, "3.12.0");
    EXPECT_EQ(release.current_version, "3.11.22005");
    EXPECT_EQ(release.date, "2024-06-30T08:15:00+02:00");
    EXPECT_EQ(release.body, "Line one\nLine two");
    EXPECT_EQ(release.download_url, server->url("/release.tar.gz"));
    EXPECT_EQ(release.signature, signature);
    EXPECT_EQ(release.target, current_platform_key());
}

TEST_F(Updates, ChecksFailWithTheirReason)
{
    // A well-formed manifest whose only platform entry is windows-x86_64; the expected detail says
    // the running platform has no entry.
    auto other_platform = nlohmann::json { { "version", "2.0.0" },
        { "platforms", { { "windows-x86_64", { { "url", "https://x/a" }, { "signature", "s" } } } } } };
    struct Case {
        const char* name;
        std::function<std::string()> arrange; // gives the endpoint
        UpdaterErrorKind kind;
        const char* detail;
    };
    const Case cases[] = {
        { "unreachable",
            [&] {
                // A port with nothing listening gives a connection failure whose detail names the
                // host.
                return "https://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/update.json";
            },
            UpdaterErrorKind::Network, "127.0.0.1" },
        { "malformed manifest",
            [&] {
                // Truncated JSON, so parsing fails.
                server->serve("/bad.json", "{\"version\": ");
                return server->url("/bad.json");
            },
            UpdaterErrorKind::InvalidManifest, "not a JSON document" },
        { "missing manifest", [&] { return server->url("/nothing.json"); }, UpdaterErrorKind::HttpStatus, "404" },
        { "newer release without our platform",
            [&] {
                server->serve("/other.json", other_platform.dump());
                return server->url("/other.json");
            },
            UpdaterErrorKind::InvalidManifest, "no entry for the platform" },
        { "archive over plain http",
            [&] {
                // The manifest itself arrives over HTTPS, but the archive URL it gives is plain
                // HTTP, and the check refuses it.
                server->serve("/plain.json", make_manifest("2.0.0", plain_server->url("/release.tar.gz"), "s"));
                return server->url("/plain.json");
            },
            UpdaterErrorKind::InsecureTransport, "release archive URL" },
        { "redirect to plain http",
            [&] {
                plain_server->serve("/update.json", make_manifest("2.0.0", server->url("/release.tar.gz"), "s"));
                // The HTTPS-to-HTTP redirect is refused before it is followed (the plain server's
                // hit count is checked after the loop), and the detail names the original path.
                server->redirect("/moved.json", plain_server->url("/update.json"));
                return server->url("/moved.json");
            },
            UpdaterErrorKind::InsecureTransport, "/moved.json" },
        { "oversized manifest",
            [&] {
                // 2 << 20 is 2097152 spaces, which the test expects to exceed the manifest size
                // limit.
                server->serve("/huge.json", std::string(2 << 20, ' '));
                return server->url("/huge.json");
            },
            UpdaterErrorKind::InvalidManifest, "larger than" },
    };
    for (const auto& c : cases) {
        // The fixture's builder adds the test authority; the case's endpoint then replaces its
        // endpoint list.
        auto b = builder(s_key.pubkey_base64);
        ASSERT_TRUE(set_update_endpoints(b, { c.arrange() })) << c.name;
        auto updater = finish_updater_builder(std::move(b));
        ASSERT_TRUE(updater) << c.name;
        auto result = check_for_update(*updater, version("1.0.0"), layout().main_executable);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << updater_error_debug_text(result.error());
        EXPECT_NE(result.error().details.find(c.detail), std::string::npos) << c.name << ": " << result.error().details;
    }
    // Checked once after the loop, so it covers both plain-HTTP cases.
    EXPECT_EQ(plain_server->hits("/update.json"), 0) << "nothing is ever fetched over plain http";
}

TEST_F(Updates, FollowsHttpsRedirects)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    // The old path answers with a redirect to the real manifest on the same HTTPS server.
    server->redirect("/old/update.json", server->url("/update.json"));
    auto b = builder(s_key.pubkey_base64);
    ASSERT_TRUE(set_update_endpoints(b, { server->url("/old/update.json") }));
    auto result = check_for_update(*finish_updater_builder(std::move(b)), version("1.0.0"), layout().main_executable);
    ASSERT_TRUE(result) << updater_error_debug_text(result.error());
    EXPECT_TRUE(result->has_value());
}

TEST_F(Updates, TriesTheNextEndpointWhenOneFails)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    auto b = builder(s_key.pubkey_base64);
    // Nothing listens on the first endpoint, so the check must move on to the second and still
    // find 2.0.0.
    ASSERT_TRUE(set_update_endpoints(b,
        { "https://127.0.0.1:" + std::to_string(test_support::unused_loopback_port()) + "/update.json",
            server->url("/update.json") }));
    auto result = check_for_update(*finish_updater_builder(std::move(b)), version("1.0.0"), layout().main_executable);
    ASSERT_TRUE(result) << updater_error_debug_text(result.error());
    EXPECT_TRUE(result->has_value());
}

TEST_F(Updates, TrustsOnlyCertificatesItCanVerify)
{
    server->serve("/update.json", make_manifest("2.0.0", server->url("/release.tar.gz"), "s"));
    // Without the test authority the loopback certificate is unknown to the system's store.
    auto updater = finish_updater_builder(create_updater_builder({ server->url("/update.json") }, s_key.pubkey_base64));
    ASSERT_TRUE(updater);
    auto result = check_for_update(*updater, version("1.0.0"), layout().main_executable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdaterErrorKind::Network);
    // Zero hits: verification fails during the handshake, before the server answers any request.
    EXPECT_EQ(server->hits("/update.json"), 0);
}

TEST_F(Updates, InstallsASignedRelease)
{
    // Both minisign signature forms must install, and the bundle is rebuilt each time so the
    // second pass also starts from 1.0.0.
    for (auto kind : { SignatureKind::Prehashed, SignatureKind::Legacy }) {
        fs::remove_all(bundle);
        make_bundle(bundle, "1.0.0");
        // A mode other than the default on the bundle directory, which must survive the swap.
        fs::permissions(bundle, fs::perms(0750));
        publish("2.0.0", TarBuilder().release_tree("2.0.0"), kind);
        auto release = check_for_update(make_updater(), version("1.0.0"), layout().main_executable);
        ASSERT_TRUE(release && *release) << "the check offers what the installation installs";
        // The release returned by the check is installed by a separate updater.
        auto installed = download_and_install_update(make_updater(), **release, bundle, layout());
        ASSERT_TRUE(installed) << updater_error_debug_text(installed.error());
        EXPECT_EQ(run_bundle(), "2.0.0\n");
        // The expected content shows that the Resources tree now comes from the 2.0.0 archive.
        EXPECT_EQ(read_file(bundle / "Resources/current-settings.json"), "{\"version\": \"2.0.0\"}\n");
        EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0750)) << "the bundle keeps its own mode";
        expect_no_leftovers();
        // A finished installation leaves recovery nothing to do.
        EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::NothingToDo);
    }
}

TEST_F(Updates, EveryFailedInstallationLeavesTheBundleAsItWas)
{
    struct Case {
        const char* name;
        std::function<Updater()> arrange; // publishes and gives the updater to install with
        UpdaterErrorKind kind;
    };
    auto forged_key = [&] {
        // Our key id, the other key's bytes.
        auto ours = parse_minisign_public_key(s_key.pubkey_base64);
        auto comment_and_key = read_file(s_other_key.public_key_file);
        // The first line of the .pub file is the untrusted comment and the second is the Base64
        // key line.
        auto line_start = comment_and_key.find('\n') + 1;
        std::string key_line = comment_and_key.substr(line_start, comment_and_key.find('\n', line_start) - line_start);
        auto raw = unbase64(key_line);
        // A minisign public key is 2 bytes of algorithm, an 8-byte key id and a 32-byte key, 42
        // bytes in all; the id at offset 2 is overwritten with the trusted key's.
        raw.resize(42);
        std::memcpy(raw.data() + 2, ours->key_id.data(), 8);
        // Encoded twice: once as the key line, then the whole file, which is the form
        // pubkey_base64 holds.
        return base64("untrusted comment: forged\n" + base64(raw) + "\n");
    };
    auto good = [&] { publish("2.0.0", TarBuilder().release_tree("2.0.0")); };
    const Case cases[] = {
        { "tampered archive",
            [&] {
                good();
                auto bytes = read_file(archive);
                // Flips one bit of the middle byte, so the served archive no longer matches the
                // signature made over the file on disk.
                bytes[bytes.size() / 2] ^= 0x20;
                server->serve("/release.tar.gz", bytes);
                return make_updater();
            },
            UpdaterErrorKind::InvalidSignature },
        { "wrong key",
            [&] {
                good();
                return make_updater(s_other_key.pubkey_base64);
            },
            UpdaterErrorKind::InvalidSignature },
        { "same key id, other key bytes",
            [&] {
                good();
                // The key id matches the signature's, so only a check of the key bytes themselves
                // can refuse this key.
                return make_updater(forged_key());
            },
            UpdaterErrorKind::InvalidSignature },
        { "archive with ../",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0").file("../escaped", "x"));
                return make_updater();
            },
            UpdaterErrorKind::UnsafeArchive },
        { "archive with an absolute path",
            [&] {
                // An absolute path inside the fixture's directory; the loop then checks that no
                // file named escaped appeared there.
                publish("2.0.0", TarBuilder().release_tree("2.0.0").file((dir.path() / "escaped").string(), "x"));
                return make_updater();
            },
            UpdaterErrorKind::UnsafeArchive },
        { "archive with an escaping link",
            [&] {
                // Resolved from Resources, ../../.. reaches the fixture's temporary directory,
                // outside the bundle.
                publish("2.0.0", TarBuilder().release_tree("2.0.0").symlink("Resources/up", "../../.."));
                return make_updater();
            },
            UpdaterErrorKind::UnsafeArchive },
        { "archive without the main executable",
            [&] {
                // No release_tree: the archive's only file is some other executable.
                publish("2.0.0", TarBuilder().file("bin/other", "x", 0755));
                return make_updater();
            },
            UpdaterErrorKind::IncompleteRelease },
        { "main executable not executable",
            [&] {
                publish("2.0.0", TarBuilder().file("bin/bravik-print-helper", "x", 0644));
                return make_updater();
            },
            UpdaterErrorKind::IncompleteRelease },
        { "redirect to plain http",
            [&] {
                good();
                plain_server->serve("/release.tar.gz", read_file(archive));
                // The archive route itself redirects to plain HTTP; after the loop the test checks
                // that the plain copy is never requested.
                server->redirect("/release.tar.gz", plain_server->url("/release.tar.gz"));
                return make_updater();
            },
            UpdaterErrorKind::InsecureTransport },
        { "truncated download",
            [&] {
                good();
                auto bytes = read_file(archive);
                // The announced length is the whole archive, but the connection drops halfway, so
                // this is a network error, not a signature failure.
                server->serve_cut_short("/release.tar.gz", bytes, bytes.size() / 2);
                return make_updater();
            },
            UpdaterErrorKind::Network },
        { "archive missing",
            [&] {
                good();
                // /gone has no route, so the redirect ends in a missing-resource status.
                server->redirect("/release.tar.gz", server->url("/gone"));
                return make_updater();
            },
            UpdaterErrorKind::HttpStatus },
    };
    // Taken once, so every case must leave exactly this tree, including after the earlier cases.
    auto before = snapshot_tree(bundle);
    for (const auto& c : cases) {
        auto updater = c.arrange();
        // Built from the manifest's values, so the installation is reached even where a check
        // would refuse.
        auto release = offered_release();
        auto installed = download_and_install_update(updater, release, bundle, layout());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().kind, c.kind) << c.name << ": " << updater_error_debug_text(installed.error());
        EXPECT_EQ(snapshot_tree(bundle), before) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "escaped")) << c.name;
        expect_no_leftovers();
    }
    // The plain-HTTP copy was served but never fetched.
    EXPECT_EQ(plain_server->hits("/release.tar.gz"), 0);
    EXPECT_EQ(run_bundle(), "1.0.0\n");
}

TEST_F(Updates, RefusesASecondInstallationWhileOneRuns)
{
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    std::promise<void> staged;
    std::promise<void> go_on;
    auto b = builder(s_key.pubkey_base64);
    // The observer runs on the installing thread. At Staged it signals the test and blocks until
    // released, which holds the first installation partway through.
    set_install_step_observer(b, [&, go = go_on.get_future().share()](InstallStep step) {
        if (step == InstallStep::Staged) {
            staged.set_value();
            go.wait();
        }
    });
    auto first_updater = *finish_updater_builder(std::move(b));
    auto release = offered_release();
    auto first = std::async(
        std::launch::async, [&] { return download_and_install_update(first_updater, release, bundle, layout()); });
    // The 20-second bound turns a hung installation into a test failure.
    ASSERT_EQ(staged.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // A second updater on the same bundle is refused while the first installation is in progress.
    auto second = download_and_install_update(make_updater(), release, bundle, layout());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, UpdaterErrorKind::InstallationBusy);
    // Recovery also sees the running installation and leaves its staging directory in place.
    EXPECT_EQ(recover_interrupted_installation(bundle), RecoveryOutcome::InstallationRunning);
    EXPECT_TRUE(fs::exists(parent / ".bravik-print-helper.update-staging")) << "a running installation is left alone";

    // Releasing the observer lets the first installation finish, and get returns its result.
    go_on.set_value();
    auto finished = first.get();
    ASSERT_TRUE(finished) << updater_error_debug_text(finished.error());
    EXPECT_EQ(run_bundle(), "2.0.0\n");
    expect_no_leftovers();
}

TEST_F(Updates, TheReleaseToolMakesWhatTheUpdaterInstalls)
{
    auto built = dir.path() / "built";
    make_bundle(built, "2.5.0");
    auto out = dir.path() / "out";
    // run_and_read_output fails the test on a non-zero exit. The notes hold quotes and a newline,
    // so the manifest's escaping is checked as well.
    run_and_read_output({ RELEASE_TOOL, "--bundle", built.string(), "--version", "2.5.0", "--base-url",
        server->url("/dl"), "--secret-key", s_key.secret_key_file.string(), "--out", out.string(), "--notes",
        "Quoted \"notes\"\nand a second line" });
    // The tool names the archive from the version and the platform key, and the manifest points at
    // it under the base URL.
    auto archive_name = "bravik-print-helper-2.5.0-" + std::string(current_platform_key()) + ".tar.gz";
    server->serve("/dl/" + archive_name, read_file(out / archive_name));
    server->serve("/update.json", read_file(out / "update.json"));

    auto updater = make_updater();
    auto release = check_for_update(updater, version("1.0.0"), layout().main_executable);
    ASSERT_TRUE(release && *release);
    EXPECT_EQ((*release)->body, "Quoted \"notes\"\nand a second line");
    auto installed = download_and_install_update(updater, **release, bundle, layout());
    ASSERT_TRUE(installed) << updater_error_debug_text(installed.error());
    EXPECT_EQ(run_bundle(), "2.5.0\n");
    // The installed bundle must match the tool's input entry by entry: types, modes, contents and
    // link targets.
    EXPECT_EQ(snapshot_tree(bundle), snapshot_tree(built));
    // What the updater binds the installation to.
    auto minisig = read_file(out / (archive_name + ".minisig"));
    // The trusted comment binds the archive to program, version and platform; the earlier tests
    // show that any other comment is refused.
    EXPECT_NE(
        minisig.find("\ntrusted comment: bravik-print-helper 2.5.0 " + std::string(current_platform_key()) + "\n"),
        std::string::npos)
        << minisig;
}

TEST_F(Updates, TheReleaseToolRefusesWhatTheUpdaterWouldRefuse)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string version;
        const char* message;
    };
    // Each bundle flaw matches one the updater refuses, and the version cases show the tool
    // accepts only a bare semantic version.
    const Case cases[] = {
        { "no web-view host", [](const fs::path& b) { fs::remove(b / "lib/bph-webview-host"); }, "2.5.0",
            "no executable lib/bph-webview-host" },
        { "web-view host not executable",
            [](const fs::path& b) { fs::permissions(b / "lib/bph-webview-host", fs::perms(0644)); }, "2.5.0",
            "no executable lib/bph-webview-host" },
        { "no archive module", [](const fs::path& b) { fs::remove(b / "lib/libbph-archive.so"); }, "2.5.0",
            "no shared object lib/libbph-archive.so" },
        { "archive module not an ELF file",
            [](const fs::path& b) { write_file(b / "lib/libbph-archive.so", "not a library"); }, "2.5.0",
            "no shared object lib/libbph-archive.so" },
        { "a version with a leading v", [](const fs::path&) {}, "v2.5.0", "not a semantic version" },
        { "a version of two words", [](const fs::path&) {}, "2.5.0 linux-x86_64", "not a semantic version" },
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so one case's output cannot hide another's.
        TempDir work;
        auto built = work.path() / "built";
        make_bundle(built, "2.5.0");
        c.spoil(built);
        auto out = work.path() / "out";
        auto log = work.path() / "tool.log";
        int status = run_command(
            { RELEASE_TOOL, "--bundle", built.string(), "--version", c.version, "--base-url", server->url("/dl"),
                "--secret-key", s_key.secret_key_file.string(), "--out", out.string() },
            log);
        EXPECT_NE(status, 0) << c.name;
        EXPECT_NE(read_file(log).find(c.message), std::string::npos) << c.name << ": " << read_file(log);
        // A refusal must leave no output directory at all.
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

// What a hostile or careless release server can send beyond a bad signature: an old release under a new version, a
// bundle that lacks what the next start or the next update needs, a body that never ends or hardly moves, an archive
// that unpacks to far more than it weighs. Each is refused before the swap, most before the download, and leaves the
// bundle as it was.
TEST_F(Updates, HostileOrCarelessReleasesAreRefused)
{
    // Small limits so the oversized and slow cases end quickly: a 4 MiB archive cap (4194304
    // bytes, as the expected details say), an 8 MiB unpacked cap, and stall thresholds of 100
    // bytes a second over 2 seconds.
    UpdateLimits small;
    small.max_archive_bytes = 4 << 20;
    small.max_unpacked_bytes = 8 << 20;
    small.stall_bytes_per_second = 100;
    small.stall_seconds = 2;
    // A minimal release: the main executable printing 2.0.0, and lib with the web-view host and
    // the build's archive module, one of which can be left out by name.
    auto without = [](const std::string& left_out) {
        TarBuilder tar;
        tar.directory("bin").file("bin/bravik-print-helper", "#!/bin/sh\necho 2.0.0\n", 0755).directory("lib");
        if (left_out != "host")
            tar.file("lib/bph-webview-host", "#!/bin/sh\nexit 101\n", 0755);
        if (left_out != "module")
            tar.file("lib/libbph-archive.so", archive_module_bytes());
        return tar;
    };
    // The release without a module, plus the given bytes as lib/libbph-archive.so.
    auto with_module
        = [&](const std::string& module) { return without("module").file("lib/libbph-archive.so", module); };
    // A copy of the real module that claims a different architecture, so that neither a
    // missing-file check nor an ELF-magic check can be what refuses it.
    auto other_machine = [] {
        auto module = archive_module_bytes();
        // e_machine, little-endian, at offset 18 of the ELF header.
        std::uint16_t machine = current_platform_key() == "linux-x86_64" ? 183 : 62;
        // The two bytes of the field, low byte first.
        module[18] = static_cast<char>(machine & 0xff);
        module[19] = static_cast<char>(machine >> 8);
        return module;
    };
    struct Case {
        const char* name;
        std::function<Release()> arrange; // publishes and gives the release to install
        UpdaterErrorKind kind;
        const char* detail;
        bool downloads; // whether the archive is fetched before the refusal
        // The limits each case's updater is built with.
        UpdateLimits limits;
    };
    const auto& module = archive_module_bytes();
    const Case cases[] = {
        { "an old signed release under a newer manifest version",
            [&] {
                // A genuine 1.5.0 release signed as 1.5.0, while the manifest offers 2.0.0; the
                // signature text refuses it before any download.
                publish(
                    "2.0.0", TarBuilder().release_tree("1.5.0"), SignatureKind::Prehashed, release_comment("1.5.0"));
                return offered_release();
            },
            UpdaterErrorKind::VersionMismatch, "bravik-print-helper 1.5.0", false, small },
        { "the old release's comment rewritten to the offered version",
            [&] {
                publish(
                    "2.0.0", TarBuilder().release_tree("1.5.0"), SignatureKind::Prehashed, release_comment("1.5.0"));
                auto release = offered_release();
                // Edits the release object, not the manifest, because this object is what gets
                // installed.
                auto at = release.signature.find("1.5.0");
                release.signature.replace(at, 5, "2.0.0");
                return release;
            },
            UpdaterErrorKind::InvalidSignature, "trusted comment", false, small },
        { "minisign's own trusted comment",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"), SignatureKind::Prehashed, "timestamp:1 file:x");
                return offered_release();
            },
            UpdaterErrorKind::VersionMismatch, "timestamp:1", false, small },
        { "signed for another platform",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"), SignatureKind::Prehashed,
                    "bravik-print-helper 2.0.0 linux-riscv64");
                return offered_release();
            },
            UpdaterErrorKind::VersionMismatch, "linux-riscv64", false, small },
        { "signed version not above the running one",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"));
                auto release = offered_release();
                // Signature and archive both say 2.0.0, but with 2.0.0 stated as running the
                // release is not newer.
                release.current_version = "2.0.0";
                return release;
            },
            UpdaterErrorKind::VersionNotNewer, "2.0.0", false, small },
        { "release without the web-view host",
            [&] {
                // Refused only after download and unpacking, because the missing entry is inside
                // the archive.
                publish("2.0.0", without("host"));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/bph-webview-host is missing", true, small },
        { "web-view host not executable",
            [&] {
                publish("2.0.0", without("host").file("lib/bph-webview-host", "#!/bin/sh\n", 0644));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/bph-webview-host is not executable", true, small },
        { "release without the archive module",
            [&] {
                publish("2.0.0", without("module"));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/libbph-archive.so is missing", true, small },
        { "archive module cut short",
            [&] {
                // Half the module: the header is intact, but the file ends before the data it
                // declares.
                publish("2.0.0", with_module(module.substr(0, module.size() / 2)));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/libbph-archive.so is cut short", true, small },
        { "archive module cut inside its header",
            [&] {
                // 20 bytes ends inside the ELF header, which is 52 or 64 bytes long, so a separate
                // too-short message is expected.
                publish("2.0.0", with_module(module.substr(0, 20)));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/libbph-archive.so is too short", true, small },
        { "archive module not an ELF file",
            [&] {
                // 4096 bytes without the ELF magic.
                publish("2.0.0", with_module(std::string(4096, 'x')));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "lib/libbph-archive.so is not an ELF file", true, small },
        { "archive module for another machine",
            [&] {
                publish("2.0.0", with_module(other_machine()));
                return offered_release();
            },
            UpdaterErrorKind::IncompleteRelease, "another machine", true, small },
        { "archive body that never ends",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"));
                // Replaces the published archive route; the download must stop at the 4 MiB cap,
                // and the endless body itself ends when the server's stop flag is set.
                server->serve_endless("/release.tar.gz");
                return offered_release();
            },
            UpdaterErrorKind::DownloadTooLarge, "larger than 4194304 bytes", true, small },
        { "archive announced larger than the cap",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"));
                // 5 << 20 is 5242880 bytes, above the 4194304 cap, and the expected message is the
                // same as for the endless body.
                server->serve("/release.tar.gz", std::string(5 << 20, 'x'));
                return offered_release();
            },
            UpdaterErrorKind::DownloadTooLarge, "larger than 4194304 bytes", true, small },
        { "archive at one byte a second",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"));
                // The real archive at one byte a second stays far below the 100-bytes-a-second
                // threshold, so it is cut off as stalled.
                server->serve_trickle("/release.tar.gz", read_file(archive));
                return offered_release();
            },
            UpdaterErrorKind::TransferStalled, "/release.tar.gz", true, small },
        { "archive that unpacks past the cap",
            [&] {
                publish(
                    "2.0.0", TarBuilder().release_tree("2.0.0").file("Resources/padding", std::string(9 << 20, '\0')));
                return offered_release();
            },
            UpdaterErrorKind::ReleaseTooLarge, "Resources/padding", true, small },
        { "less free space than the margin",
            [&] {
                publish("2.0.0", TarBuilder().release_tree("2.0.0"));
                return offered_release();
            },
            UpdaterErrorKind::InsufficientSpace, "must stay free", true,
            [&] {
                auto limits = small;
                // 1 << 62 bytes of free space can never be available, so this refusal comes after
                // the download.
                limits.min_free_bytes = std::uint64_t { 1 } << 62;
                return limits;
            }() },
    };
    auto before = snapshot_tree(bundle);
    for (const auto& c : cases) {
        auto release = c.arrange();
        // Hits are counted from after each case's arrangement, so every case is judged only by its
        // own requests.
        int downloads_before = server->hits("/release.tar.gz");
        auto installed = download_and_install_update(make_updater(c.limits), release, bundle, layout());
        ASSERT_FALSE(installed) << c.name;
        EXPECT_EQ(installed.error().kind, c.kind) << c.name << ": " << updater_error_debug_text(installed.error());
        EXPECT_NE(installed.error().details.find(c.detail), std::string::npos)
            << c.name << ": " << installed.error().details;
        // Shows where each refusal happened: signature and version cases must not request the
        // archive at all.
        EXPECT_EQ(server->hits("/release.tar.gz") > downloads_before, c.downloads) << c.name;
        EXPECT_EQ(snapshot_tree(bundle), before) << c.name;
        expect_no_leftovers();
    }

    // The same limits let a whole release through.
    publish("2.0.0", TarBuilder().release_tree("2.0.0"));
    // The same small limits must still let a genuine release through, so the caps sit above a real
    // release.
    auto installed = download_and_install_update(make_updater(small), offered_release(), bundle, layout());
    ASSERT_TRUE(installed) << updater_error_debug_text(installed.error());
    EXPECT_EQ(run_bundle(), "2.0.0\n");
    // The module is installed byte for byte.
    EXPECT_EQ(read_file(bundle / "lib/libbph-archive.so"), archive_module_bytes());
    expect_no_leftovers();
}
