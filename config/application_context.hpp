// The configuration record: identity, build-time settings, updater settings and the permission table. Built once on
// the start-up thread, then read-only for the life of the process.
#pragma once

#include "platform/assets/asset_table.hpp"
#include "platform/semver/semver.hpp"
#include "platform/shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bravik_print_helper::config {

struct ParsedUrl {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
};

struct ApplicationConfig {
    std::string product_name;
    std::string main_executable_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;
    ParsedUrl dev_url;
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    nlohmann::json plugin_settings;
};

struct PackageIdentity {
    std::string name;
    platform::semver::SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct CommandPermission {
    std::string command;
    std::string window_pattern;
    bool local_only;
};

struct ApplicationContext {
    ApplicationConfig config;
    platform::assets::EmbeddedAssetTable assets;
    platform::shell::Image default_window_icon;
    PackageIdentity package;
    std::vector<CommandPermission> command_permissions;
    platform::shell::CapabilityAuthority authority { {} };
};

// The environment word of the production service; a build setting.
[[nodiscard]] std::string_view production_environment_label();
// The updater's public key (Base64 of a minisign public-key file); a build setting.
[[nodiscard]] std::string_view updater_pubkey();
[[nodiscard]] std::string_view update_endpoint();
// Test builds only: the certificate authorities the updater trusts instead of the system's store; empty otherwise.
[[nodiscard]] std::string_view test_update_ca_file();

[[nodiscard]] ApplicationContext build_application_context(platform::assets::EmbeddedAssetTable assets);

}
