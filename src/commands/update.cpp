// Model: see update.hpp.
#include "src/commands/update.hpp"

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/updater/shell_service.hpp"
#include "src/helpers/updater_helper.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

namespace bravik_print_helper::commands::update {

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::commands::update" };

// Only two outcomes exist, so anything other than Success is named "Error".
std::string_view outcome_name(UpdateOutcome outcome)
{
    return outcome == UpdateOutcome::Success ? "Success" : "Error";
}

// Through the "update" window's handle; like every event it reaches every page and listener.
void send(const platform::shell::AppHandle& app, UpdateOutcome outcome)
{
    // A failed step below drops the event silently: nothing is logged and no caller learns of it.
    auto event = serialize_update_outcome_event(UPDATE_EVENT, outcome);
    if (!event)
        return;
    // Parsed with exceptions off (third argument false), so malformed text gives a discarded value
    // instead of throwing.
    auto payload = nlohmann::json::parse(event->payload_json, nullptr, false);
    if (payload.is_discarded())
        return;
    platform::shell::emit_event_to_all_windows(app, event->name, payload);
}

void write_standard_output_line(const std::string& line)
{
    // The line feed joins the text before the single write, and the flush pushes the line out at
    // once even when stdout is buffered.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}

std::expected<UpdateEvent, std::string> serialize_update_outcome_event(
    std::string_view event_name, UpdateOutcome outcome)
{
    // Dumping the name as a JSON value wraps it in quotes: Success becomes the nine characters
    // "Success", quotes included.
    return UpdateEvent { std::string(event_name), nlohmann::json(std::string(outcome_name(outcome))).dump() };
}

void start_update(const platform::shell::AppHandle& app)
{
    LOG.info("Updating...");
    // The task receives its own cloned handle by value, because this call returns at once and the
    // caller's reference may not outlive it.
    platform::runtime::spawn_async_task([app = platform::shell::clone_app_handle(app)] { start_update_task(app); });
}

void start_update_task(platform::shell::AppHandle app)
{
    // If several windows carried the label, the loop keeps the last one listed.
    std::optional<platform::shell::Window> window;
    for (auto& open : platform::shell::list_webview_windows(app))
        if (open.label() == UPDATE_WINDOW_LABEL)
            window = std::move(open);
    if (!window)
        return;
    // Every outcome event below goes through this window's handle, not through the handle the task
    // was given.
    auto const& events = window->app();

    auto updater = helpers::updater_helper::build_updater(app);
    if (!updater) {
        LOG.error("Error building updater: {}", platform::updater::updater_error_debug_text(updater.error()));
        return send(events, UpdateOutcome::Error);
    }
    // Two layers: the outer expected fails on a check error, the inner optional is empty when no
    // release is found; both paths send Error.
    auto release = helpers::updater_helper::check_for_release(app, *updater);
    if (!release) {
        write_standard_output_line(
            fmt::format("Error checking for update: {}", platform::updater::updater_error_debug_text(release.error())));
        return send(events, UpdateOutcome::Error);
    }
    if (!*release) {
        LOG.info("No update available");
        return send(events, UpdateOutcome::Error);
    }
    LOG.info("Update found. Downloading now.");

    // A built updater implies registered settings: both come from the same managed state.
    auto settings = platform::updater::updater_service_settings(app);
    // The double dereference takes the found release out of both layers.
    auto installed = platform::updater::download_and_install_update(
        *updater, **release, settings->bundle_dir, helpers::updater_helper::release_layout(settings->main_executable));
    if (!installed) {
        LOG.error("Error installing update: {}", platform::updater::updater_error_debug_text(installed.error()));
        return send(events, UpdateOutcome::Error);
    }
    LOG.info("Update installed");
    send(events, UpdateOutcome::Success);
    // The restart is requested only after the Success event has been sent.
    platform::shell::restart_application(app);
}

}
