// The plugin's setup (main thread, once), the output listener (a worker, until the backend's output ends) and the
// state lines. The listener owns the event receiver; everything else it touches is shared through the handle.
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include "platform/executable/executable.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/coalesced_task.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/semver/semver.hpp"
#include "platform/text/utf8.hpp"
#include "src/helpers/resource_helper.hpp"
#include "src/helpers/tray_refresh.hpp"
#include "src/models/quit_state.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace bravik_print_helper::plugins::tauri_plugin_process_manager {

namespace {

// Same target string as the health monitor's, so both files' records appear under one name.
constexpr platform::log::Target LOG { "bravik_print_helper::plugins::tauri_plugin_process_manager" };

// A plain print that never reaches the log file: one write under the stdio lock, so it does not mix with log lines.
void write_standard_output(std::string_view text)
{
    // Holding the stdio lock across the write and the flush keeps this text in one piece. On a
    // short write or a failed flush, the error flag is cleared and the text is lost.
    flockfile(stdout);
    if (fwrite_unlocked(text.data(), 1, text.size(), stdout) != text.size() || fflush_unlocked(stdout) != 0)
        clearerr_unlocked(stdout);
    funlockfile(stdout);
}

std::expected<std::string, std::string> utf8_path(const std::filesystem::path& path, std::string_view failure)
{
    // A path that is not valid UTF-8 is rejected with `failure` rather than converted lossily.
    if (!platform::text::is_valid_utf8(path.native()))
        return std::unexpected(std::string(failure));
    return path.native();
}

// Combines the lambdas below into one visitor for `std::visit`.
template<typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}

std::string_view tray_state_name(TrayState state)
{
    switch (state) {
    case TrayState::LoggedIn:
        return "LoggedIn";
    case TrayState::LoggedOut:
        return "LoggedOut";
    case TrayState::CheckForUpdate:
        return "CheckForUpdate";
    case TrayState::Offline:
        return "Offline";
    }
    // Only reached by a value outside the four named states.
    return "CheckForUpdate";
}

std::optional<TrayState> parse_tray_state_line(std::string_view line)
{
    // The first separator is searched from the start of the line, so text may sit between the
    // prefix and the separator. "BravikX::a::LoggedIn" still parses.
    if (!line.starts_with(STATE_LINE_PREFIX))
        return std::nullopt;
    auto first = line.find(STATE_LINE_SEPARATOR);
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = line.find(STATE_LINE_SEPARATOR, first + STATE_LINE_SEPARATOR.size());
    if (second == std::string_view::npos)
        return std::nullopt;
    // The state is the text after the second separator, up to a third one. Example:
    // "Bravik::tray::LoggedOut::x" gives "LoggedOut".
    auto piece = line.substr(second + STATE_LINE_SEPARATOR.size());
    if (auto third = piece.find(STATE_LINE_SEPARATOR); third != std::string_view::npos)
        piece = piece.substr(0, third);
    // These are substring tests in fixed order, so a piece containing both "Offline" and
    // "LoggedIn" yields Offline.
    if (piece.find("Offline") != std::string_view::npos)
        return TrayState::Offline;
    if (piece.find("CheckForUpdate") != std::string_view::npos)
        return TrayState::CheckForUpdate;
    if (piece.find("LoggedOut") != std::string_view::npos)
        return TrayState::LoggedOut;
    if (piece.find("LoggedIn") != std::string_view::npos)
        return TrayState::LoggedIn;
    // A prefixed line whose state is unrecognised still counts as a state line, as CheckForUpdate,
    // and not as plain output.
    return TrayState::CheckForUpdate;
}

std::string serialize_tray_state(TrayState state)
{
    // Example: LoggedIn becomes "\"LoggedIn\"".
    return fmt::format("\"{}\"", tray_state_name(state));
}

void apply_tray_state(
    TrayState state, models::auth_state::AuthenticationState& auth, const platform::shell::AppHandle& app)
{
    // The refresh reads the flags again when it runs, so a later state that overtakes this one is what shows.
    auth.with_lock([&](models::auth_state::AuthFlags& f) {
        switch (state) {
        case TrayState::LoggedIn:
            f.logged_in = true;
            f.offline = false;
            break;
        case TrayState::LoggedOut:
            f.logged_in = false;
            f.offline = false;
            break;
        case TrayState::Offline:
            // Offline also counts as logged in.
            f.logged_in = true;
            f.offline = true;
            break;
        case TrayState::CheckForUpdate:
            break;
        }
    });
    // CheckForUpdate changes no flag, so it asks for no refresh.
    if (state != TrayState::CheckForUpdate)
        refresh_tray(app);
}

void keep_alive_on_exit_request(const platform::shell::AppHandle&, platform::shell::RunEvent& event)
{
    // Requests that carry a code go through untouched.
    if (auto* exit = std::get_if<platform::shell::ExitRequested>(&event); exit && !exit->code)
        platform::shell::prevent_exit(event);
}

std::string backend_url(std::uint16_t port, std::string_view path)
{
    return fmt::format("http://localhost:{}{}", port, path);
}

platform::shell::Plugin process_manager_plugin(std::string program_name, SupervisionOptions options)
{
    return platform::shell::define_plugin(
        std::string(PLUGIN_NAME),
        [program_name = std::move(program_name), options = std::move(options)](
            const platform::shell::AppHandle& app) { return process_manager_setup(program_name, app, options); },
        keep_alive_on_exit_request);
}

std::expected<std::map<std::string, std::string>, std::string> backend_environment(
    const platform::shell::AppHandle& app)
{
    // The steps run in order, and the first failure returns its text.
    auto exe = platform::executable::running_executable();
    if (!exe)
        return std::unexpected(fmt::format("Failed to get current exe path: {}", exe.error()));
    std::error_code ec;
    // BIN_DIR is the canonical directory of the executable. Unlike the other directories, it is
    // decoded lossily instead of being rejected when it is not UTF-8.
    auto bin_dir = std::filesystem::canonical(exe->parent_path(), ec);
    if (ec)
        return std::unexpected(ec.message());

    auto res_dir = utf8_path(helpers::resource_helper::resources_dir(), "failed to get resoure_dir");
    if (!res_dir)
        return std::unexpected(res_dir.error());

    auto config_dir = platform::shell::resolve_app_config_dir(app);
    if (!config_dir)
        return std::unexpected(config_dir.error());
    auto app_dir = utf8_path(*config_dir, "failed to get app_config_dir");
    if (!app_dir)
        return std::unexpected(app_dir.error());

    auto log_dir_path = platform::shell::resolve_app_log_dir(app);
    if (!log_dir_path)
        return std::unexpected(log_dir_path.error());
    auto log_dir = utf8_path(*log_dir_path, "failed to get app_log_dir");
    if (!log_dir)
        return std::unexpected(log_dir.error());

    // Only three fields go into APP_VER, so a version "1.2.3-beta" becomes "1.2.3".
    auto version = platform::semver::parse_semantic_version(platform::shell::shell_config(app).version);
    if (!version)
        return std::unexpected(fmt::format("failed to read the application version: {}", version.error()));

    return std::map<std::string, std::string> {
        { "RES_DIR", std::move(*res_dir) },
        { "APP_DIR", std::move(*app_dir) },
        { "BIN_DIR", platform::text::decode_utf8_lossy(bin_dir.native()) },
        { "LOG_DIR", std::move(*log_dir) },
        { "APP_VER", fmt::format("{}.{}.{}", version->major, version->minor, version->patch) },
    };
}

void stop_stale_backend(std::uint16_t port, std::chrono::milliseconds time_limit)
{
    auto answer = platform::http::http_post_empty_body_blocking(backend_url(port, "/shutdown"), time_limit);
    // An error means the backend went down without answering, so it is logged as success. Any
    // answer at all is logged as an error.
    if (!answer)
        LOG.info("Backend shutdown successful!: {}", platform::http::http_error_text(answer.error()));
    else
        LOG.error("This should never happen");
}

std::expected<void, std::string> process_manager_setup(
    const std::string& program_name, const platform::shell::AppHandle& app, const SupervisionOptions& options)
{
    // The environment is built first, so a failure there returns before any shutdown request is
    // sent.
    auto environment = backend_environment(app);
    if (!environment)
        return std::unexpected(environment.error());

    // This blocks the setup for up to `shutdown_request_timeout`.
    stop_stale_backend(options.backend_port, options.shutdown_request_timeout);

    auto command = platform::sidecar::create_sidecar_command(program_name);
    if (!command)
        return std::unexpected(fmt::format("Failed to create sidecar command: {}", command.error()));
    platform::sidecar::set_sidecar_environment(*command, *environment);
    auto spawned = platform::sidecar::spawn_sidecar_process(*command);
    if (!spawned)
        return std::unexpected(fmt::format("Failed to spawn sidecar: {}", spawned.error()));

    // The runtime takes copyable tasks; the receiver is move-only.
    auto events = std::make_shared<platform::sidecar::SidecarEventReceiver>(std::move(spawned->events));
    // Each task gets its own clone of the application handle. The listener moves the receiver out
    // of the shared pointer once it runs.
    platform::runtime::spawn_async_task(
        [app = platform::shell::clone_app_handle(app), events, hook = options.check_updates_and_refresh_tray] {
            backend_output_listener_task(app, std::move(*events), hook);
        });
    // The whole options are copied, including the stop token and the port.
    platform::runtime::spawn_async_task(
        [app = platform::shell::clone_app_handle(app), options] { backend_health_monitor_task(app, options); });
    // The child handle goes out of scope here: its standard input is already closed and the service reaps it.
    return {};
}

namespace {

// Plain lines are echoed to standard output with a "Stdout: " prefix and are not logged. State
// lines change the flags, emit the state's name as a JSON string to every window, may request an
// update check, and are logged as received.
void handle_stdout_line(const std::string& line, models::auth_state::AuthenticationState* auth,
    const platform::shell::AppHandle& app, const UpdateCheckHook& check_updates,
    platform::runtime::CoalescedTask& update_checks)
{
    auto state = parse_tray_state_line(line);
    if (!state) {
        write_standard_output(fmt::format("Stdout: {}\n", line));
        return;
    }
    // When the state is not managed, flags and tray stay as they are, but the event and the record
    // still go out.
    if (auth)
        apply_tray_state(*state, *auth, app);
    platform::shell::emit_event_to_all_windows(
        app, TRAY_STATE_EVENT, nlohmann::json(std::string(tray_state_name(*state))));
    // A check reads the settings and asks the server when it starts, so one owed check covers every line before it.
    if (check_updates)
        update_checks.request([app = platform::shell::clone_app_handle(app), check_updates] { check_updates(app); });
    LOG.info("{}", line);
}

}

void backend_output_listener_task(platform::shell::AppHandle app, platform::sidecar::SidecarEventReceiver events,
    UpdateCheckHook check_updates_and_refresh_tray)
{
    LOG.info("Listening to Backend");
    // The state is looked up once for the listener's whole life.
    auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app);
    if (!auth)
        LOG.error("AuthenticationState is not managed; state lines will not change the flags");
    platform::runtime::CoalescedTask update_checks;

    // The loop ends only when the receiver yields nothing more. A `Terminated` event is logged but
    // does not end it.
    while (auto event = platform::sidecar::receive_sidecar_event(events)) {
        // One bad event must not end the listener: the end of the stream still has to end the application.
        try {
            std::visit(Overloaded {
                           [&](const platform::sidecar::Stdout& out) {
                               handle_stdout_line(platform::text::decode_utf8_lossy(out.bytes), auth.get(), app,
                                   check_updates_and_refresh_tray, update_checks);
                           },
                           [&](const platform::sidecar::Stderr& err) {
                               write_standard_output(
                                   fmt::format("Stderr: {}\n", platform::text::decode_utf8_lossy(err.bytes)));
                           },
                           [&](const platform::sidecar::Error& error) {
                               write_standard_output(fmt::format("Error: {}\n", error.message));
                           },
                           [&](const platform::sidecar::Terminated& terminated) {
                               // A termination without a code is logged as -1.
                               LOG.info("BVH Backend terminated with code: {}", terminated.code.value_or(-1));
                           },
                       },
                *event);
        } catch (std::exception const& e) {
            LOG.error("Failed to handle a backend output event: {}", e.what());
        }
    }
    // A quit asked the backend to stop: its own exit follows its record, which must not be cut off.
    if (auto quit = platform::shell::get_managed_state<models::quit_state::QuitState>(app))
        quit->wait_for_quit_record(models::quit_state::QUIT_RECORD_WAIT);
    LOG.warn("BVH backend process exited, the application terminates");
    // The exit code is 0 whatever code the backend ended with.
    platform::shell::exit_application(app, 0);
}

}
