// The backend health monitor: one task on a worker of the async runtime, for the life of the process. It blocks its
// worker on requests and plain pauses; it reads `offline` under the lock and never writes a flag.
#include "src/plugins/tauri_plugin_process_manager.hpp"

#include "platform/http/http.hpp"
#include "platform/log/log.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace bravik_print_helper::plugins::tauri_plugin_process_manager {

namespace {

constexpr platform::log::Target LOG { "bravik_print_helper::plugins::tauri_plugin_process_manager" };

// Blocks the worker for `duration`; false when the monitor was told to stop meanwhile.
bool pause(std::chrono::milliseconds duration, const std::stop_token& stop)
{
    if (!stop.stop_possible()) {
        std::this_thread::sleep_for(duration);
        return true;
    }
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}

void backend_health_monitor_task(platform::shell::AppHandle app, SupervisionOptions options)
{
    auto const& stop = options.health_monitor_stop;
    auto auth = platform::shell::get_managed_state<models::auth_state::AuthenticationState>(app);
    platform::http::HttpClient reconnect_client;
    auto const ping_url = backend_url(options.backend_port, "/ping");
    auto const reconnect_url = backend_url(options.backend_port, "/reconnect");

    for (;;) {
        if (stop.stop_requested())
            return;
        LOG.info("Health check");
        auto answer = platform::http::http_get(ping_url);
        if (!answer) {
            LOG.error("Err {}", platform::http::http_error_text(answer.error()));
            if (!pause(options.health_retry_delay, stop))
                return;
            continue;
        }
        LOG.info("Ok!");
        if (platform::http::http_status_is_success(answer->status))
            break;
    }

    if (stop.stop_requested())
        return;
    LOG.info("Attempting to reconnect...");
    (void)reconnect_client.post_empty_body(reconnect_url);

    for (;;) {
        if (stop.stop_requested())
            return;
        bool offline
            = auth && auth->with_lock([](const models::auth_state::AuthFlags& flags) { return flags.offline; });
        if (offline) {
            LOG.info("Offline, trying to reconnect...");
            (void)reconnect_client.post_empty_body(reconnect_url);
        }
        if (!pause(options.offline_poll_interval, stop))
            return;
    }
}

}
