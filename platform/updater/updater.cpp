// Model: see updater.hpp.
#include "platform/updater/updater.hpp"

#include "platform/log/log.hpp"
#include "platform/updater/archive_module.hpp"
#include "platform/updater/manifest.hpp"

#include <fmt/format.h>

namespace platform::updater {

namespace {

constexpr log::Target LOG { "platform::updater" };
// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t MANIFEST_LIMIT = 1 << 20;

std::expected<void, UpdaterError> require_https(const std::string& url, std::string_view what)
{
    auto scheme = url_scheme(url);
    if (!scheme)
        return std::unexpected(
            UpdaterError { scheme.error().kind, fmt::format("{} {}", what, scheme.error().details) });
    if (*scheme != "https")
        return std::unexpected(UpdaterError {
            UpdaterErrorKind::InsecureTransport, fmt::format("{} \"{}\" uses the scheme \"{}\"", what, url, *scheme) });
    return {};
}

// Stops at the first endpoint that is not https and returns its error; an empty list passes here.
std::expected<void, UpdaterError> require_https_endpoints(const std::vector<std::string>& endpoints)
{
    for (const auto& endpoint : endpoints)
        if (auto checked = require_https(endpoint, "update endpoint"); !checked)
            return checked;
    return {};
}

std::expected<void, UpdaterError> require_signed_version(
    const MinisignSignature& signature, const Release& release, const std::filesystem::path& main_executable)
{
    // The trusted comment must equal "<main executable's file name> <version> <target>" exactly.
    // For example, bin/app, 2.0.0 and target t give "app 2.0.0 t"; any other spacing or order
    // fails.
    auto offered = fmt::format("{} {} {}", main_executable.filename().string(), release.version, release.target);
    if (signature.trusted_comment != offered)
        return std::unexpected(UpdaterError { UpdaterErrorKind::VersionMismatch,
            fmt::format("the signature's trusted comment is {:?}, but the manifest offers {:?}",
                signature.trusted_comment, offered) });
    // Both versions are parsed from their texts; if either cannot be parsed, the release is
    // refused as not newer.
    auto signed_version = semver::parse_semantic_version(release.version);
    auto running = semver::parse_semantic_version(release.current_version);
    if (!signed_version || !running)
        return std::unexpected(UpdaterError { UpdaterErrorKind::VersionNotNewer,
            fmt::format("cannot compare release {:?} with the running version {:?}", release.version,
                release.current_version) });
    // Equal versions are refused too, so the running release is never offered or installed again.
    if (semver::compare_semantic_versions(*signed_version, *running) <= 0)
        return std::unexpected(UpdaterError { UpdaterErrorKind::VersionNotNewer,
            fmt::format("the signed release {} is not above the running version {}", release.version,
                release.current_version) });
    return {};
}

// The manifest is not signed; the signature's trusted comment is. A release is offered and installed only as what the
// signer named. Nothing is downloaded: the comment and its global signature are in the manifest.
std::expected<MinisignSignature, UpdaterError> verify_signed_release(
    const MinisignPublicKey& key, const Release& release, const std::filesystem::path& main_executable)
{
    // The global signature is checked before the trusted comment is used to bind the version.
    auto signature = parse_minisign_signature(release.signature);
    if (!signature)
        return std::unexpected(signature.error());
    if (auto trusted = verify_minisign_trusted_comment(*signature, key); !trusted)
        return std::unexpected(trusted.error());
    if (auto bound = require_signed_version(*signature, release, main_executable); !bound)
        return std::unexpected(bound.error());
    return signature;
}

std::expected<std::optional<Release>, UpdaterError> check_endpoint(const std::string& endpoint,
    const TransportSettings& transport, const UpdateLimits& limits, const MinisignPublicKey& key,
    const semver::SemanticVersion& current_version, const std::filesystem::path& main_executable)
{
    // The manifest transfer has its own 1 MiB limit and no free-space margin; only the stall
    // limits come from the update limits.
    auto document = fetch_to_memory(endpoint, transport,
        TransferLimits { .max_bytes = MANIFEST_LIMIT,
            .stall_bytes_per_second = limits.stall_bytes_per_second,
            .stall_seconds = limits.stall_seconds });
    if (!document)
        return std::unexpected(document.error());
    auto platform = current_platform_key();
    auto manifest = parse_release_manifest(*document, platform);
    if (!manifest)
        return std::unexpected(
            UpdaterError { manifest.error().kind, fmt::format("{}: {}", endpoint, manifest.error().details) });
    // A release that is not newer counts as no update even without an entry for this platform;
    // only a newer release without one is an error.
    if (semver::compare_semantic_versions(manifest->version, current_version) <= 0)
        return std::optional<Release>();
    if (!manifest->platform_entry)
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidManifest,
            fmt::format(
                "{}: release {} has no entry for the platform \"{}\"", endpoint, manifest->version_text, platform) });
    // Refusing a non-https archive URL here means a check never offers a release that
    // download_and_install_update would refuse.
    if (auto checked = require_https(manifest->platform_entry->url, "release archive URL"); !checked)
        return std::unexpected(checked.error());
    Release release;
    release.version = manifest->version_text;
    // current_version is stored formatted; require_signed_version parses it again for the
    // comparison.
    release.current_version = semver::format_semantic_version(current_version);
    release.date = manifest->pub_date;
    release.body = manifest->notes;
    release.target = std::string(platform);
    release.download_url = manifest->platform_entry->url;
    release.signature = manifest->platform_entry->signature;
    // Offering what the installation refuses would only lead to a failed installation at every click.
    if (auto signed_release = verify_signed_release(key, release, main_executable); !signed_release) {
        LOG.warn("not offering release {} from {}: {}", release.version, endpoint,
            updater_error_text(signed_release.error()));
        return std::optional<Release>();
    }
    return std::optional<Release>(std::move(release));
}

}

// The one place that reaches into the builder and the updater.
struct UpdaterAccess {
    static std::vector<std::string>& endpoints(UpdaterBuilder& builder) { return builder.m_endpoints; }
    static std::string& pubkey(UpdaterBuilder& builder) { return builder.m_pubkey_base64; }
    static TransportSettings& transport(UpdaterBuilder& builder) { return builder.m_transport; }
    static InstallStepObserver& observer(UpdaterBuilder& builder) { return builder.m_observer; }
    static UpdateLimits& limits(UpdaterBuilder& builder) { return builder.m_limits; }

    // Consumes the builder: the endpoints, transport and observer are moved out, the limits are
    // copied, and the parsed key replaces its Base64 text.
    static Updater make(UpdaterBuilder&& builder, MinisignPublicKey key)
    {
        Updater updater;
        updater.m_endpoints = std::move(builder.m_endpoints);
        updater.m_public_key = key;
        updater.m_transport = std::move(builder.m_transport);
        updater.m_limits = builder.m_limits;
        updater.m_observer = std::move(builder.m_observer);
        return updater;
    }
    static const MinisignPublicKey& key(const Updater& updater) { return updater.m_public_key; }
    static const TransportSettings& transport(const Updater& updater) { return updater.m_transport; }
    static const InstallStepObserver& observer(const Updater& updater) { return updater.m_observer; }
    static const UpdateLimits& limits(const Updater& updater) { return updater.m_limits; }
};

UpdaterBuilder create_updater_builder(std::vector<std::string> endpoints, std::string pubkey_base64)
{
    UpdaterBuilder builder;
    UpdaterAccess::endpoints(builder) = std::move(endpoints);
    UpdaterAccess::pubkey(builder) = std::move(pubkey_base64);
    return builder;
}

// When any endpoint is not https, the builder keeps its previous endpoints.
std::expected<void, UpdaterError> set_update_endpoints(UpdaterBuilder& builder, std::vector<std::string> endpoints)
{
    if (auto checked = require_https_endpoints(endpoints); !checked)
        return checked;
    UpdaterAccess::endpoints(builder) = std::move(endpoints);
    return {};
}

void set_test_certificate_authority_file(UpdaterBuilder& builder, std::filesystem::path ca_file)
{
    UpdaterAccess::transport(builder).ca_file = std::move(ca_file);
}

void set_install_step_observer(UpdaterBuilder& builder, InstallStepObserver observer)
{
    UpdaterAccess::observer(builder) = std::move(observer);
}

void set_test_update_limits(UpdaterBuilder& builder, UpdateLimits limits)
{
    UpdaterAccess::limits(builder) = limits;
}

// Checks in order: at least one endpoint, all of them https, then the key. The first failure is
// returned and no updater is made.
std::expected<Updater, UpdaterError> finish_updater_builder(UpdaterBuilder&& builder)
{
    if (UpdaterAccess::endpoints(builder).empty())
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidEndpoint, "no update endpoint is configured" });
    if (auto checked = require_https_endpoints(UpdaterAccess::endpoints(builder)); !checked)
        return std::unexpected(checked.error());
    auto key = parse_minisign_public_key(UpdaterAccess::pubkey(builder));
    if (!key)
        return std::unexpected(key.error());
    return UpdaterAccess::make(std::move(builder), *key);
}

std::expected<std::optional<Release>, UpdaterError> check_for_update(const Updater& updater,
    const semver::SemanticVersion& current_version, const std::filesystem::path& main_executable)
{
    // Endpoints are tried in order, and the first to answer, with or without a release, ends the
    // search. Failures fall through to the next endpoint; only the last is returned, and each goes
    // to the debug log.
    std::optional<UpdaterError> last_error;
    for (const auto& endpoint : updater.endpoints()) {
        auto result = check_endpoint(endpoint, UpdaterAccess::transport(updater), UpdaterAccess::limits(updater),
            UpdaterAccess::key(updater), current_version, main_executable);
        if (result)
            return result;
        LOG.debug("update endpoint {} failed: {}", endpoint, updater_error_text(result.error()));
        last_error = result.error();
    }
    // The fallback applies only to an empty endpoint list, which finish_updater_builder refuses.
    return std::unexpected(
        last_error.value_or(UpdaterError { UpdaterErrorKind::InvalidEndpoint, "no update endpoint" }));
}

std::expected<void, UpdaterError> download_and_install_update(
    const Updater& updater, const Release& release, const std::filesystem::path& bundle_dir, ReleaseLayout layout)
{
    // The release may come from the caller rather than from check_for_update, so its URL and its
    // signed binding are checked again here.
    if (auto checked = require_https(release.download_url, "release archive URL"); !checked)
        return checked;
    auto signature = verify_signed_release(UpdaterAccess::key(updater), release, layout.main_executable);
    if (!signature)
        return std::unexpected(signature.error());
    // Without its archive module the installed release could never install the next one.
    layout.shared_objects.push_back(archive_module_path_in_bundle(layout.main_executable));

    const auto& limits = UpdaterAccess::limits(updater);
    InstallationSteps steps;
    // These lambdas capture `release`, `updater`, `limits` and `signature` by reference, so they
    // are valid only while this call runs; install_release_bundle must not keep them past its
    // return.
    steps.download = [&](int fd) {
        return download_to_file(release.download_url, UpdaterAccess::transport(updater), fd,
            TransferLimits { .max_bytes = limits.max_archive_bytes,
                .min_free_bytes = limits.min_free_bytes,
                .stall_bytes_per_second = limits.stall_bytes_per_second,
                .stall_seconds = limits.stall_seconds });
    };
    // The file signature is checked on the descriptor the download wrote, using the signature
    // whose trusted comment was verified above.
    steps.verify = [&](int fd) { return verify_minisign_file(fd, *signature, UpdaterAccess::key(updater)); };
    steps.unpack_limits = { .max_unpacked_bytes = limits.max_unpacked_bytes, .min_free_bytes = limits.min_free_bytes };
    steps.observer = UpdaterAccess::observer(updater);

    LOG.info("installing release {} into {}", release.version, bundle_dir.string());
    auto installed = install_release_bundle(bundle_dir, layout, steps);
    if (installed)
        LOG.info("installed release {}", release.version);
    return installed;
}

}
