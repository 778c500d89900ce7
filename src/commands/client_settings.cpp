// Client settings commands. Main thread only (the dispatcher runs them in place); the restart is requested from there.
#include "src/commands/client_settings.hpp"

#include "platform/log/log.hpp"
#include "src/helpers/resource_helper.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace bravik_print_helper::commands::client_settings {

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::commands::client_settings" };

namespace resource_helper = helpers::resource_helper;

// A path whose status cannot be read counts as not existing.
bool file_exists(const std::filesystem::path& path)
{
    struct stat status { };
    return ::stat(path.c_str(), &status) == 0;
}

// An absent value becomes JSON null rather than a missing key, so all three keys always appear.
nlohmann::json text_or_null(const std::optional<std::string>& value)
{
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}

std::string serialize_client_settings(const ClientSettings& settings)
{
    // ordered_json keeps insertion order, so the text lists derozOzazeApiUrl,
    // authenticationApiUri, updateEndpointUri. The indent of -1 gives compact output, and invalid
    // UTF-8 is replaced instead of throwing.
    nlohmann::ordered_json object;
    object["derozOzazeApiUrl"] = text_or_null(settings.deroz_ozaze_api_url);
    object["authenticationApiUri"] = text_or_null(settings.authentication_api_uri);
    object["updateEndpointUri"] = text_or_null(settings.update_endpoint_uri);
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json client_settings_json(const ClientSettings& settings)
{
    // Same three keys, but in a plain json object, whose keys come out sorted rather than in
    // insertion order.
    return nlohmann::json {
        { "derozOzazeApiUrl", text_or_null(settings.deroz_ozaze_api_url) },
        { "authenticationApiUri", text_or_null(settings.authentication_api_uri) },
        { "updateEndpointUri", text_or_null(settings.update_endpoint_uri) },
    };
}

ClientSettings get_current_client_settings(const platform::shell::AppHandle& app)
{
    auto options = resource_helper::load_client_options(app);
    return ClientSettings {
        std::move(options.DerozOzazeApiUrl),
        std::move(options.AuthenticationApiUri),
        std::move(options.UpdateEndpointUri),
    };
}

// The parameter order differs from write_settings_file, which takes the API URL first. On success
// the application restarts before this returns; a failed path or write returns the error and
// nothing restarts.
std::expected<void, std::string> set_current_client_settings(const platform::shell::AppHandle& app,
    std::optional<std::string> authentication_api_uri, std::optional<std::string> deroz_ozaze_api_url,
    std::optional<std::string> update_endpoint_uri)
{
    auto path = resource_helper::user_settings_path(app);
    if (!path)
        return std::unexpected(path.error());
    auto written = resource_helper::write_settings_file(
        *path, std::move(deroz_ozaze_api_url), std::move(authentication_api_uri), std::move(update_endpoint_uri));
    if (!written)
        return std::unexpected(written.error());
    LOG.info("Wrote client settings override to {}", path->string());
    platform::shell::restart_application(app);
    return {};
}

std::expected<void, std::string> reset_current_client_settings(const platform::shell::AppHandle& app)
{
    LOG.info("Resetting app settings");
    auto path = resource_helper::user_settings_path(app);
    if (!path)
        return std::unexpected(path.error());
    // A missing file is not an error; only a failed unlink of an existing file ends the reset
    // before the restart.
    if (file_exists(*path) && ::unlink(path->c_str()) != 0) {
        int error = errno;
        return std::unexpected(fmt::format("failed to delete {}: {}", path->string(), std::strerror(error)));
    }
    // The override file in the resources directory is removed too, but failing there is only
    // logged and the restart still happens.
    auto legacy = resource_helper::resources_dir() / resource_helper::OVERRIDE_SETTINGS_FILE;
    if (file_exists(legacy) && ::unlink(legacy.c_str()) != 0) {
        int error = errno;
        LOG.warn("could not delete legacy override {}: {}", legacy.string(), std::strerror(error));
    }
    platform::shell::restart_application(app);
    return {};
}

}
