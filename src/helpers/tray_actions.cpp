// Windows and the tray's actions. The click handler runs on the main thread; everything that talks to the backend or
// opens a window runs as a detached task on the async runtime.
#include "src/helpers/tray_helper.hpp"

#include "config/build_settings.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/helpers/backend_endpoint.hpp"
#include "src/helpers/launch_at_login.hpp"
#include "src/helpers/resource_helper.hpp"
#include "src/models/auth_state.hpp"
#include "src/models/quit_state.hpp"

namespace bravik_print_helper::helpers::tray_helper {

using namespace platform::shell;
namespace http = platform::http;

namespace {
constexpr platform::log::Target LOG { "bravik_print_helper::helpers::tray_helper" };
}

// A window found by its label is unminimized, shown and focused, and nothing new is built.
// Otherwise a window is created with the given route, title and size. The results of the show
// calls are ignored, and a failed creation is only logged.
void show_or_create_window(AppHandle app, const std::string& label, const std::string& route, const std::string& title,
    double width, double height)
{
    (void)set_activation_policy(app, ActivationPolicy::Regular);
    if (auto window = find_webview_window(app, label)) {
        (void)unminimize_window(*window);
        (void)show_window(*window);
        (void)focus_window(*window);
        return;
    }
    auto created = build_webview_window(app, WindowSpec { label, route, title, width, height, false, true });
    if (created)
        LOG.info("{} window created", label);
    else
        LOG.error("Failed to create {} window: {}", label, created.error());
}

// Takes the text between the URL's first and second dots, or everything after the first dot when
// there is no second one, and appends it unless it equals the production label. "a.staging.b"
// gives "Bravik Print Helper - staging". No URL, or a URL with no dot, gives the plain title.
std::string main_window_title(const std::optional<std::string>& url, std::string_view production_label)
{
    const std::string plain = "Bravik Print Helper";
    if (!url)
        return plain;
    auto first = url->find('.');
    if (first == std::string::npos)
        return plain;
    auto second = url->find('.', first + 1);
    auto word = url->substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (word == production_label)
        return plain;
    return plain + " - " + word;
}

void open_main_window(AppHandle app)
{
    // The title is used only when the window is created; an existing main window keeps its title.
    auto options = resource_helper::load_client_options(app);
    auto title = main_window_title(options.DerozOzazeApiUrl, BPH_PRODUCTION_ENVIRONMENT_LABEL);
    show_or_create_window(std::move(app), "main", "", title, 800, 680);
}

namespace {

void toggle_launch_at_login(const AppHandle& app)
{
    // A state that cannot be read counts as disabled, so the toggle then tries to enable.
    bool enabled = launch_at_login::is_enabled(app).value_or(false);
    auto switched = enabled ? launch_at_login::disable(app) : launch_at_login::enable(app);
    if (switched)
        LOG.info("Toggled autolaunch -> {}", !enabled);
    else
        LOG.error("Failed to toggle autolaunch: {}", switched.error());

    // The result is dereferenced without a check, so the authentication state must already be
    // registered with the app.
    auto flags = get_managed_state<models::auth_state::AuthenticationState>(app)->snapshot();
    // Rebuild failures are dropped without a record.
    auto menu = build_tray_menu(app, flags.logged_in, flags.offline, flags.update_available);
    if (!menu)
        return;
    // If no tray with TRAY_ID is found, the rebuilt menu is dropped.
    if (auto tray = find_tray(app, TRAY_ID))
        (void)set_tray_menu(*tray, std::move(*menu));
}

}

// Ids not listed here are ignored. Each spawned task gets its own clone of the handle, because it
// runs after this call returns. The launch toggle runs here on the caller's thread, and start_quit
// only spawns its task.
void on_tray_menu_event(const AppHandle& app, const std::string& item_id)
{
    using platform::runtime::spawn_async_task;
    if (item_id == "dev") {
        spawn_async_task([app = clone_app_handle(app)] { open_developer_menu_task(app); });
    } else if (item_id == "main") {
        LOG.info("Opening main window...");
        spawn_async_task([app = clone_app_handle(app)] { open_main_window_task(app); });
    } else if (item_id == "quit") {
        start_quit(app);
    } else if (item_id == "login") {
        spawn_async_task([app = clone_app_handle(app)] { tray_login_task(app); });
    } else if (item_id == "logout") {
        spawn_async_task([app = clone_app_handle(app)] { tray_logout_task(app); });
    } else if (item_id == "update") {
        spawn_async_task([app = clone_app_handle(app)] { open_update_window_task(app); });
    } else if (item_id == "auto_launch") {
        toggle_launch_at_login(app);
    }
}

void start_quit(const AppHandle& app)
{
    LOG.info("Quitting...");
    platform::runtime::spawn_async_task([app = clone_app_handle(app)] { tray_quit_task(app); });
}

void tray_login_task(AppHandle app)
{
    auto result = http::http_post_empty_body(helpers::backend_endpoint::backend_url(app, "/login"));
    // A transport failure is only logged. The fallback window opens only when the backend answered
    // with a status that is not a success.
    if (!result) {
        LOG.info("Failed to log in: {}", http::http_error_text(result.error()));
        return;
    }
    if (http::http_status_is_success(result->status)) {
        LOG.info("Logged in successfully");
        return;
    }
    auto body = http::http_response_text(*result);
    // If the body cannot be read, the read error is logged in its place.
    LOG.info("Login request failed, with status: {}; Error: {}; Falling back to window",
        http::http_status_text(result->status),
        body ? *body : fmt::format("<the body could not be read: {}>", http::http_error_text(body.error())));
    show_or_create_window(std::move(app), "log_in", "/failed-auto-login", "Bravik Print Helper Log in", 800, 600);
}

void tray_quit_task(AppHandle app)
{
    // The quit state may be absent; begin and record_written are then skipped, but the quit still
    // proceeds.
    auto quit = get_managed_state<models::quit_state::QuitState>(app);
    if (quit)
        quit->begin();
    // Bounded, unlike the other requests: the application ends in every case, and a time-out is a transport error.
    auto result = http::http_post_empty_body_blocking(helpers::backend_endpoint::backend_url(app, "/shutdown"),
        helpers::backend_endpoint::quit_request_time_limit(app));
    // A transport error is logged at info level as the normal outcome, while a response with any
    // status is logged as an error.
    if (!result)
        LOG.info("Backend shutdown successful!: {}", http::http_error_text(result.error()));
    else
        LOG.error("This should never happen");
    if (quit)
        quit->record_written();
    // Every webview window is destroyed before exit_application ends with code 0, whatever the
    // request returned.
    for (auto const& window : list_webview_windows(app))
        (void)destroy_window(window);
    exit_application(app, 0);
}

void tray_logout_task(AppHandle app)
{
    auto result = http::http_post_empty_body(helpers::backend_endpoint::backend_url(app, "/logout"));
    // Any answered status, success or not, is logged the same way.
    if (result)
        LOG.info("log out result: {}", http::http_status_text(result->status));
    else
        LOG.info("could not log out {}", http::http_error_text(result.error()));
}

void open_developer_menu_task(AppHandle app)
{
    show_or_create_window(
        std::move(app), "development_menu", "/development-menu", "Bravik Print Helper Developer Menu", 800, 500);
}

void open_main_window_task(AppHandle app)
{
    open_main_window(std::move(app));
}

void open_update_window_task(AppHandle app)
{
    show_or_create_window(std::move(app), "update", "/update", "Update Bravik Print Helper", 720, 360);
}

}
