// A bundle beside a loopback HTTPS update server, with test keys and a test certificate authority.
#pragma once

#include "platform/updater/updater.hpp"
#include "test_support.hpp"
#include "update_suite.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace updater_test {

class UpdaterFixture : public UpdateSuite {
protected:
    void SetUp() override;

    // Writes `tar` as the release archive, signs it (with the release tool's trusted comment for `version` unless
    // `trusted_comment` says otherwise) and serves it with a manifest offering `version`.
    void publish(const std::string& version, const TarBuilder& tar, SignatureKind kind = SignatureKind::Prehashed,
        const std::optional<std::string>& trusted_comment = std::nullopt);
    // What the application asks of a release: its program and the web-view host.
    [[nodiscard]] static platform::updater::ReleaseLayout layout();
    [[nodiscard]] platform::updater::UpdaterBuilder builder(const std::string& pubkey_base64) const;
    [[nodiscard]] platform::updater::Updater make_updater() const;
    [[nodiscard]] platform::updater::Updater make_updater(const std::string& pubkey_base64) const;
    [[nodiscard]] platform::updater::Updater make_updater(const platform::updater::UpdateLimits& limits) const;
    // The release the last `publish` offers to version 1.0.0, as the manifest gives it: not through a check, which
    // refuses what the installation's own checks must refuse too.
    [[nodiscard]] platform::updater::Release offered_release() const;
    // Runs the bundle's main executable and returns what it printed.
    [[nodiscard]] std::string run_bundle() const;
    // Only the bundle and the installation lock may remain beside it.
    void expect_no_leftovers() const;

    TempDir dir;
    fs::path parent;
    fs::path bundle;
    fs::path archive;
    std::string signature;
    std::string published_version;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<TestServer> plain_server;
};

}
