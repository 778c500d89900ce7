// The release manifest: a static JSON document at the update endpoint (format in README.md).
//
// Model: plain values and pure functions, safe on any thread.
#pragma once

#include "platform/semver/semver.hpp"
#include "platform/updater/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::updater {

struct ManifestPlatformEntry {
    std::string url;
    std::string signature;
};

struct ReleaseManifest {
    std::string version_text;
    semver::SemanticVersion version;
    std::string notes;
    std::string pub_date;
    // The entry for the platform this build runs on, when the manifest has one.
    std::optional<ManifestPlatformEntry> platform_entry;
};

// "linux-x86_64" on the machines we ship for.
[[nodiscard]] std::string_view current_platform_key();

[[nodiscard]] std::expected<ReleaseManifest, UpdaterError> parse_release_manifest(
    std::string_view json, std::string_view platform_key);

}
