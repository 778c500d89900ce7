// Program entry of the tray application: selects the TLS provider, registers everything on the shell in its binding
// order, builds the configuration record on an 8 MiB start-up thread and runs the GTK shell on this (the main) thread.
#include "config/application_context.hpp"
#include "platform/assets/embedded_assets.hpp"
#include "platform/assets/serve.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/executable/executable.hpp"
#include "platform/http/http.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/sidecar/sidecar.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/shell_service.hpp"
#include "src/app.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/helpers/updater_helper.hpp"
#include "src/models/auth_state.hpp"
#include "src/models/quit_state.hpp"
#include "src/plugins/tauri_plugin_bravik_logging.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <unistd.h>

using namespace bravik_print_helper;
namespace shell = platform::shell;

namespace {

[[noreturn]] void fatal(const std::string& message)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

struct ContextThread {
    platform::assets::EmbeddedAssetTable assets;
    std::optional<config::ApplicationContext> context;
};

void* context_thread_body(void* argument)
{
    auto* job = static_cast<ContextThread*>(argument);
    try {
        job->context = config::build_application_context(std::move(job->assets));
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

config::ApplicationContext build_context_on_start_up_thread(platform::assets::EmbeddedAssetTable assets)
{
    ContextThread job { std::move(assets), std::nullopt };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_SIZE);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, context_thread_body, &job);
    pthread_attr_destroy(&attributes);
    if (rc != 0)
        fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
    pthread_setname_np(thread, "bph-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the application context failed during its creation\n");
        std::fflush(stderr);
        _exit(101);
    }
    return std::move(*job.context);
}

// Taken before the GUI toolkit starts, so a second launch hands over and ends with status 0 here, display or not. A
// hand-over that comes before the application exists waits on the guard's listener thread until the guard's setup,
// the first of all, hands the application over.
void register_single_instance_guard(shell::AppBuilder& builder, const std::string& identifier)
{
    struct Relay {
        std::mutex mutex;
        std::condition_variable attached;
        shell::AppHandle app;
    };
    auto relay = std::make_shared<Relay>();
    auto acquired = platform::single_instance::SingleInstanceGuard::acquire(
        identifier, [relay](std::vector<std::string> arguments, std::string working_directory) {
            shell::AppHandle app;
            {
                std::unique_lock lock(relay->mutex);
                relay->attached.wait(lock, [&] { return static_cast<bool>(relay->app); });
                app = relay->app;
            }
            on_second_instance(app, arguments, working_directory);
        });
    if (!acquired)
        fatal(fmt::format("failed to setup plugin `single-instance`: {}", acquired.error()));
    auto guard = std::make_shared<platform::single_instance::SingleInstanceGuard>(std::move(*acquired));
    builder.register_plugin(shell::define_plugin(
        "single-instance", [relay](const shell::AppHandle& app) -> std::expected<void, std::string> {
            {
                std::lock_guard lock(relay->mutex);
                relay->app = app;
            }
            relay->attached.notify_all();
            return {};
        }));
    // A restarted instance must not be taken for a second launch.
    builder.on_before_restart([guard] { guard->release(); });
}

// The installed bundle, taken from the program's path as the system reports it.
std::optional<std::filesystem::path> bundle_dir()
{
    auto executable = platform::executable::running_executable();
    if (!executable)
        return std::nullopt;
    return helpers::updater_helper::installed_bundle_dir(*executable);
}

// Before anything reads the bundle: an installation cut short by a crash is finished or rolled back. The log does not
// exist yet, so what happened is handed to the logging setup to record.
std::vector<plugins::tauri_plugin_bravik_logging::EarlyRecord> recover_interrupted_update(
    const std::optional<std::filesystem::path>& bundle)
{
    using platform::log::Level;
    using platform::updater::RecoveryOutcome;
    constexpr const char* target = "bravik_print_helper";
    if (!bundle)
        return {};
    auto recovered = platform::updater::recover_interrupted_installation(*bundle);
    if (!recovered) {
        auto reason = platform::updater::updater_error_text(recovered.error());
        std::fprintf(stderr, "Failed to recover an interrupted update: %s\n", reason.c_str());
        std::fflush(stderr);
        return { { Level::Error, target,
            fmt::format("Failed to recover an interrupted update of {}: {}", bundle->string(), reason) } };
    }
    switch (*recovered) {
    case RecoveryOutcome::NothingToDo:
        return {};
    case RecoveryOutcome::RolledBack:
        return { { Level::Info, target,
            fmt::format(
                "Rolled back an interrupted update of {}; the installed version is unchanged", bundle->string()) } };
    case RecoveryOutcome::Finished:
        return { { Level::Info, target,
            fmt::format("Finished an interrupted update of {}; the new version is installed", bundle->string()) } };
    case RecoveryOutcome::InstallationRunning:
        return { { Level::Warn, target,
            fmt::format("An update of {} is being installed by another process; left as it is", bundle->string()) } };
    }
    return {};
}

platform::updater::UpdaterServiceSettings updater_settings(
    const config::ApplicationContext& context, const std::optional<std::filesystem::path>& bundle)
{
    platform::updater::UpdaterServiceSettings settings;
    auto const& updater = context.config.plugin_settings["updater"];
    for (auto const& endpoint : updater["endpoints"])
        settings.endpoints.push_back(endpoint.get<std::string>());
    settings.pubkey_base64 = updater["pubkey"].get<std::string>();
    settings.current_version = context.package.version;
    settings.bundle_dir = bundle.value_or(std::filesystem::path());
    settings.main_executable = std::string(helpers::updater_helper::MAIN_EXECUTABLE);
    if (auto ca = config::test_update_ca_file(); !ca.empty())
        settings.test_ca_file = std::filesystem::path(ca);
    return settings;
}

}

int main()
{
    // Before any thread exists: the workers (backend output, health checks, update checks) allocate little and
    // seldom, and an arena per worker keeps the freed memory of each apart for the life of the process.
    mallopt(M_ARENA_MAX, 1);
    auto bundle = bundle_dir();
    auto recovery_records = recover_interrupted_update(bundle);

    if (auto tls = platform::http::install_default_tls_crypto_provider(); !tls)
        fatal(fmt::format("Failed to install the default TLS cryptography provider: {}", tls.error()));

    auto builder = shell::create_app_builder();
    auto context = build_context_on_start_up_thread(platform::assets::embedded_asset_table());

    register_single_instance_guard(builder, context.config.identifier);
    builder.register_managed_state(std::make_shared<models::auth_state::AuthenticationState>());
    builder.register_managed_state(std::make_shared<helpers::tray_helper::TrayRefresher>());
    builder.register_plugin(plugins::tauri_plugin_bravik_logging::logging_plugin_init(std::move(recovery_records)));
    platform::sidecar::register_process_spawning_service();
    shell::register_process_service(builder);
    builder.register_managed_state(std::make_shared<platform::autostart::LaunchAtLogin>(
        platform::autostart::register_launch_at_login_service(context.config.product_name, context.config.identifier)));
    platform::updater::register_updater_service(builder, updater_settings(context, bundle));
    plugins::tauri_plugin_process_manager::SupervisionOptions supervision;
    supervision.check_updates_and_refresh_tray = helpers::updater_helper::check_updates_and_refresh_tray;
    builder.register_plugin(
        plugins::tauri_plugin_process_manager::process_manager_plugin(BACKEND_PROGRAM_NAME, std::move(supervision)));
    builder.add_window_event_listener(on_window_destroyed_handler);
    builder.set_command_dispatcher(dispatch_command);
    builder.set_setup_hook(app_setup);
    builder.register_managed_state(std::make_shared<models::quit_state::QuitState>());
    builder.on_termination_signal(on_termination_signal);

    auto backend = shell::gtk::make_gtk_backend({ .application_id = "bravik-print-helper", .runtime_parent = {} });
    if (!backend)
        fatal(fmt::format("error while running application: {}", backend.error()));

    shell::ShellConfig shell_config;
    shell_config.identifier = context.config.identifier;
    shell_config.product_name = context.config.product_name;
    shell_config.version = context.config.version;
    shell_config.authority = context.authority;
    shell_config.default_window_icon = context.default_window_icon;
    auto assets = std::make_shared<platform::assets::EmbeddedAssetTable>(std::move(context.assets));
    shell_config.serve_asset = [assets](std::string_view path) {
        auto answer = platform::assets::serve_embedded_asset(*assets, path);
        return shell::AssetResponse { answer.status, std::move(answer.content_type), std::move(answer.body) };
    };

    auto result = shell::run_application(std::move(builder), std::move(shell_config), std::move(*backend));
    if (!result)
        fatal(result.error());
    // Ends here without running static destructors: detached tasks (the backend's listener, the health monitor) may
    // still be running and must not meet half-destroyed globals.
    std::fflush(nullptr);
    _exit(*result);
}
