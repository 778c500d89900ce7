// Model: see shell_service.hpp. The command handler runs on the main thread and only starts the task; the task owns
// the command until it answers it.
#include "platform/updater/shell_service.hpp"

#include "platform/runtime/runtime.hpp"

#include <exception>

namespace platform::updater {

namespace {

// Builds a fresh updater from the settings on every check, so a bad endpoint or key shows up as
// this command's error rather than at registration.
std::expected<std::optional<Release>, UpdaterError> check_configured_endpoints(const UpdaterServiceSettings& settings)
{
    auto updater = finish_updater_builder(create_updater_builder(settings));
    if (!updater)
        return std::unexpected(updater.error());
    return check_for_update(*updater, settings.current_version, settings.main_executable);
}

}

void register_updater_service(shell::AppBuilder& builder, UpdaterServiceSettings settings)
{
    // One copy of the settings is shared by the managed state and the command handler, whose
    // capture keeps it alive for each task.
    auto shared = std::make_shared<UpdaterServiceSettings>(std::move(settings));
    builder.register_managed_state(shared);
    shell::Plugin plugin = shell::define_plugin("updater");
    plugin.commands.emplace_back(
        std::string(UPDATER_CHECK_COMMAND), [shared](const shell::AppHandle&, shell::PageCommand command) {
            // The command is moved onto the heap so the task, not the handler, owns it, and the
            // handler returns at once.
            auto pending = std::make_shared<shell::PageCommand>(std::move(command));
            runtime::spawn_async_task([shared, pending] {
                // A std::exception thrown by the check becomes a rejection carrying e.what(), so
                // the page still gets an answer.
                try {
                    auto checked = check_configured_endpoints(*shared);
                    if (checked)
                        shell::resolve_command(std::move(*pending), release_check_answer(*checked));
                    else
                        shell::reject_command(std::move(*pending), updater_error_text(checked.error()));
                } catch (std::exception const& e) {
                    shell::reject_command(std::move(*pending), std::string(e.what()));
                }
            });
        });
    builder.register_plugin(std::move(plugin));
}

std::shared_ptr<const UpdaterServiceSettings> updater_service_settings(const shell::AppHandle& app)
{
    return shell::get_managed_state<UpdaterServiceSettings>(app);
}

UpdaterBuilder create_updater_builder(const UpdaterServiceSettings& settings)
{
    // The test authority is set only when the settings carry one; otherwise the transport keeps
    // the system's trust store.
    auto builder = create_updater_builder(settings.endpoints, settings.pubkey_base64);
    if (settings.test_ca_file)
        set_test_certificate_authority_file(builder, *settings.test_ca_file);
    return builder;
}

nlohmann::json release_check_answer(const std::optional<Release>& release)
{
    if (!release)
        return nullptr;
    // An empty date or notes text becomes JSON null, e.g. a release without notes gives "body":
    // null.
    auto text_or_null
        = [](const std::string& text) { return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text); };
    return nlohmann::json {
        { "version", release->version },
        { "currentVersion", release->current_version },
        { "date", text_or_null(release->date) },
        { "body", text_or_null(release->body) },
    };
}

}
