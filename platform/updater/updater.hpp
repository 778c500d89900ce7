// The updater service: release checks against a static manifest and signed installation of a release.
//
// Model: an `UpdaterBuilder` collects settings and `finish_updater_builder` checks them into an immutable `Updater`.
// Every operation blocks the calling thread (call them from tasks, never from the main thread) and keeps no state
// between calls, so one `Updater` may serve several threads at once. Nothing here reads the environment: endpoints,
// key and trust come from the caller only.
#pragma once

#include "platform/semver/semver.hpp"
#include "platform/updater/error.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/limits.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/release_layout.hpp"
#include "platform/updater/transport.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::updater {

class UpdaterBuilder {
public:
    [[nodiscard]] const std::vector<std::string>& endpoints() const { return m_endpoints; }

private:
    friend struct UpdaterAccess;

    std::vector<std::string> m_endpoints;
    std::string m_pubkey_base64;
    TransportSettings m_transport;
    UpdateLimits m_limits;
    InstallStepObserver m_observer;
};

class Updater {
public:
    [[nodiscard]] const std::vector<std::string>& endpoints() const { return m_endpoints; }

private:
    friend struct UpdaterAccess;
    Updater() = default;

    std::vector<std::string> m_endpoints;
    MinisignPublicKey m_public_key;
    TransportSettings m_transport;
    UpdateLimits m_limits;
    InstallStepObserver m_observer;
};

// What a check found: a release newer than the running version.
struct Release {
    std::string version; // as the manifest writes it
    std::string current_version; // the running version it was compared with
    std::string date; // the manifest's "pub_date", RFC 3339; empty when the manifest has none
    std::string body; // the release notes; empty when the manifest has none
    std::string target; // the platform key whose entry was taken, "linux-x86_64"
    std::string download_url;
    std::string signature; // the text of the archive's .minisig file
};

// `endpoints`: manifest URLs, tried in order. `pubkey_base64`: the Base64 form of a minisign public-key file.
// Neither is checked before `finish_updater_builder`.
[[nodiscard]] UpdaterBuilder create_updater_builder(std::vector<std::string> endpoints, std::string pubkey_base64);
// Replaces the endpoints. Refuses (and leaves the builder as it was) a text that is not an absolute URL
// (InvalidEndpoint) or whose scheme is not https (InsecureTransport).
[[nodiscard]] std::expected<void, UpdaterError> set_update_endpoints(
    UpdaterBuilder& builder, std::vector<std::string> endpoints);
// Tests only: trust exactly the certificates in this PEM file instead of the system's store.
void set_test_certificate_authority_file(UpdaterBuilder& builder, std::filesystem::path ca_file);
// Tests only: called at each moment of an installation, on the installing thread.
void set_install_step_observer(UpdaterBuilder& builder, InstallStepObserver observer);
// Tests only: other bounds than the shipped ones (limits.hpp), small enough to reach in a test.
void set_test_update_limits(UpdaterBuilder& builder, UpdateLimits limits);
// Checks the endpoints (absolute https URLs, at least one) and the key.
[[nodiscard]] std::expected<Updater, UpdaterError> finish_updater_builder(UpdaterBuilder&& builder);

// A release when an endpoint's manifest offers a version above `current_version` that `download_and_install_update`
// would go on to install: its signature's trusted comment passes the same test, before anything is downloaded (see
// there; `main_executable` as in the installation's layout). Nothing when the manifest offers the same or an older
// version, or a release that fails that test (logged with the reason). Endpoints are asked in order until one answers
// with a readable manifest; otherwise the last error.
[[nodiscard]] std::expected<std::optional<Release>, UpdaterError> check_for_update(const Updater& updater,
    const semver::SemanticVersion& current_version, const std::filesystem::path& main_executable);

// Installs the release in place of the bundle at `bundle_dir`. First, before anything is downloaded: the signature's
// trusted comment, checked with the updater's key, must read "<program> <version> <platform>" with the main
// executable's file name, the release's version and platform, and that version must be above the running one. Then
// the archive is downloaded beside the bundle within the updater's limits, verified, unpacked beside the bundle and
// checked to hold what `layout` names (paths relative to the bundle) and the updater's own archive module at its
// place beside the main executable's directory; only then is it swapped with the bundle. On any error the bundle is
// as it was.
[[nodiscard]] std::expected<void, UpdaterError> download_and_install_update(
    const Updater& updater, const Release& release, const std::filesystem::path& bundle_dir, ReleaseLayout layout);

}
