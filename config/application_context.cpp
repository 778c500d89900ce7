/*
 * Builds the one configuration record the program reads from start-up on, out of build-time
 * settings and the given embedded asset table. The accessors below hand out build-setting strings,
 * and `build_application_context` feeds two of them, the update endpoint and public key, into the
 * updater's plugin settings. Every command in the fixed allow-list becomes one permission row. The
 * same rows are kept in the context and handed to the capability authority, so the two lists match
 * entry for entry.
 */
#include "config/application_context.hpp"

#include "config/build_settings.hpp"
#include "platform/assets/embedded_assets.hpp"

namespace bravik_print_helper::config {

namespace {

constexpr const char* VERSION = BPH_APP_VERSION;
constexpr const char* IDENTIFIER = "com.velmarsystems.bravik-print-helper";

// The only shell commands that get a permission row; a command left out of this list gets no row
// in either list.
const char* const ALLOWED_SHELL_COMMANDS[] = {
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:window|close",
    "plugin:window|set_focus",
};

}

std::string_view production_environment_label()
{
    return BPH_PRODUCTION_ENVIRONMENT_LABEL;
}

std::string_view updater_pubkey()
{
    return BPH_UPDATER_PUBKEY;
}

std::string_view update_endpoint()
{
    return BPH_UPDATE_ENDPOINT;
}

std::string_view test_update_ca_file()
{
    return BPH_TEST_UPDATE_CA_FILE;
}

ApplicationContext build_application_context(platform::assets::EmbeddedAssetTable assets)
{
    ApplicationContext context;
    auto& config = context.config;
    config.product_name = "Bravik Print Helper";
    config.main_executable_name = "Bravik Print Helper";
    config.version = VERSION;
    config.identifier = IDENTIFIER;
    config.frontend_dist = "../dist/client";
    config.dev_url = ParsedUrl { "http", "localhost", 1420, "/" };
    config.bundle_icons
        = { "icons/logo.png", "icons/logo@2x.png", "icons/logo@3x.png", "icons/icon.icns", "icons/icon.ico" };
    config.external_binaries = { "lib/printer-probe", "lib/bravik-print-helper-backend" };
    // A JSON object keyed by plugin name; the updater gets an endpoints array with exactly one
    // entry and a passive install mode for Windows.
    config.plugin_settings = {
        { "updater",
            {
                { "endpoints", nlohmann::json::array({ std::string(update_endpoint()) }) },
                { "pubkey", std::string(updater_pubkey()) },
                { "windows", { { "installMode", "passive" } } },
            } },
    };

    // A build setting that CMake checked to be a semantic version.
    auto version = platform::semver::parse_semantic_version(VERSION);
    // If the version does not parse, the package carries a default-constructed version instead of
    // failing.
    context.package = PackageIdentity { "Bravik Print Helper", version.value_or(platform::semver::SemanticVersion {}),
        "Velmar Systems Inc.", "Bravik Print Helper", "bravik-print-helper" };

    std::vector<platform::shell::CapabilityAuthority::Row> rows;
    for (auto const* command : ALLOWED_SHELL_COMMANDS) {
        // Compiled again for each command; if compiling yields nothing, the raw "*" is stored in
        // its place.
        auto pattern = platform::shell::compile_glob_pattern("*");
        context.command_permissions.push_back({ command, pattern.value_or("*"), true });
        rows.push_back({ command, pattern.value_or("*"), true });
    }
    // `rows` is moved from here and is not used again.
    context.authority = platform::shell::create_capability_authority(std::move(rows));

    auto icon = platform::assets::default_window_icon_rgba();
    // 32 × 32 pixels × 4 channels = 4096 bytes, the span's fixed size, copied into the image's own
    // vector.
    context.default_window_icon = platform::shell::Image { platform::assets::DEFAULT_WINDOW_ICON_SIZE,
        platform::assets::DEFAULT_WINDOW_ICON_SIZE, std::vector<std::uint8_t>(icon.begin(), icon.end()) };
    // The table only borrows its entries, so their data must outlive this context.
    context.assets = std::move(assets);
    return context;
}

}
