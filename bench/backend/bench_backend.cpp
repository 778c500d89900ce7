// Figures of the backend supervision:
//   latency     a state line written by the backend until the tray's menu (and icon) are replaced: median and 95th
//               percentile over 1,000 lines, each written alone (headless shell, the real listener and tray code);
//   throughput  10,000 lines that carry no state, echoed to standard output (sent to /dev/null): lines per second;
//   idle, longline, bigping, flood: the staged application, see staged.cpp. They need a display, a session bus and port
//               33420: `unshare -n sh -c 'ip link set lo up; xvfb-run -a dbus-run-session --
//               build/bench/backend/bin/bench_backend idle longline bigping flood'` (one line; `idle=N`: N seconds, 30
//               by default).
// With no argument it runs latency and throughput. The program is its own backend: with BENCH_BACKEND_MODE set it
// writes the lines and exits.
#include "bench/backend/staged.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/http/http.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/helpers/tray_helper.hpp"
#include "src/models/auth_state.hpp"
#include "src/plugins/tauri_plugin_process_manager.hpp"
#include "tests/support/app_harness.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace bravik_print_helper::plugins::tauri_plugin_process_manager;

namespace {

constexpr int STATE_LINES = 1'000;
constexpr int PLAIN_LINES = 10'000;

std::int64_t monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void write_all(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::_Exit(1);
        done += std::size_t(n);
    }
}

// As the backend: state lines one at a time with a pause, so each is measured alone, or plain lines at full speed.
int act_as_backend(std::string_view mode)
{
    if (mode == "state") {
        for (int i = 0; i < STATE_LINES; ++i) {
            write_all(fmt::format("Bravik::{}::{}\n", monotonic_ns(), i % 2 ? "LoggedOut" : "LoggedIn"));
            std::this_thread::sleep_for(2ms);
        }
    } else {
        for (int i = 0; i < PLAIN_LINES; ++i)
            write_all(
                fmt::format("2024-05-01 12:00:00 [INF] Print job {} received from the queue, nothing to do\n", i));
    }
    return 0;
}

// Keeps the time at which each state line was written, read back from the listener's Info record of the line.
class WrittenAt : public platform::log::LineSink {
public:
    void finish_log_line(std::string_view) override { }
};

std::mutex g_mutex;
std::vector<std::int64_t> g_written;
std::vector<std::int64_t> g_applied;

void record_written(platform::log::LineSink&, std::string_view message, const platform::log::Record&)
{
    if (!message.starts_with("Bravik::"))
        return;
    auto end = message.find("::", 8);
    std::lock_guard lock(g_mutex);
    g_written.push_back(std::stoll(std::string(message.substr(8, end - 8))));
}

struct HeadlessApp {
    test_support::TempHome home;
    std::unique_ptr<test_support::RunningApp> running;

    HeadlessApp()
    {
        auto builder = platform::shell::create_app_builder();
        builder.register_managed_state(
            std::make_shared<bravik_print_helper::models::auth_state::AuthenticationState>());
        builder.register_managed_state(std::make_shared<bravik_print_helper::helpers::tray_helper::TrayRefresher>());
        builder.register_managed_state(std::make_shared<platform::autostart::LaunchAtLogin>(
            platform::autostart::register_launch_at_login_service("Bravik Print Helper", "bench.bravik.helper")));
        running = std::make_unique<test_support::RunningApp>(std::move(builder));
        (void)platform::shell::create_tray(running->app(),
            { bravik_print_helper::helpers::tray_helper::TRAY_ID,
                bravik_print_helper::helpers::tray_helper::load_tray_icon(true), platform::shell::IconIsTemplate::Yes,
                {} },
            {});
    }
};

platform::sidecar::SidecarEventReceiver spawn_self(const std::string& program, const std::string& mode)
{
    auto command = platform::sidecar::create_sidecar_command(program);
    if (!command)
        throw std::runtime_error(command.error());
    platform::sidecar::set_sidecar_environment(*command, { { "BENCH_BACKEND_MODE", mode } });
    auto spawned = platform::sidecar::spawn_sidecar_process(*command);
    if (!spawned)
        throw std::runtime_error(spawned.error());
    return std::move(spawned->events);
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

void bench_latency(const std::string& program)
{
    HeadlessApp app;
    platform::shell::listen_event(app.running->app(), "tauri_ipc_event", [](const nlohmann::json&) {
        auto now = monotonic_ns();
        std::lock_guard lock(g_mutex);
        g_applied.push_back(now);
    });
    backend_output_listener_task(app.running->app(), spawn_self(program, "state"));
    std::vector<double> latencies;
    {
        std::lock_guard lock(g_mutex);
        for (std::size_t i = 0; i < std::min(g_written.size(), g_applied.size()); ++i)
            latencies.push_back(double(g_applied[i] - g_written[i]) / 1e6);
    }
    auto replaced = app.running->headless().tray(bravik_print_helper::helpers::tray_helper::TRAY_ID)->menu_replacements;
    if (latencies.size() != STATE_LINES || replaced != STATE_LINES) {
        fmt::print("latency: only {} lines measured, {} menus replaced\n", latencies.size(), replaced);
        return;
    }
    fmt::print("state line -> tray menu and icon replaced (headless shell, {} lines): median {:.3f} ms, p95 {:.3f} ms, "
               "max {:.3f} ms\n",
        latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(latencies, 1.0));
}

void bench_throughput(const std::string& program)
{
    std::vector<double> rates;
    for (int run = 0; run < 5; ++run) {
        HeadlessApp app;
        std::fflush(stdout);
        int saved = ::dup(STDOUT_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        auto started = std::chrono::steady_clock::now();
        backend_output_listener_task(app.running->app(), spawn_self(program, "plain"));
        auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        rates.push_back(PLAIN_LINES / seconds);
    }
    fmt::print("{} lines without state echoed (to /dev/null): median {:.0f} lines/s over {} runs\n", PLAIN_LINES,
        percentile(rates, 0.5), rates.size());
}

}

int main(int argc, char** argv)
{
    if (const char* mode = std::getenv("BENCH_BACKEND_MODE"))
        return act_as_backend(mode);

    platform::log::Dispatcher dispatcher(platform::log::Level::Info);
    dispatcher.chain({ std::make_unique<WrittenAt>(), record_written });
    (void)platform::log::install_log_dispatcher(std::move(dispatcher));
    (void)platform::http::install_default_tls_crypto_provider();

    std::string program = fs::path(argv[0]).filename().string();
    std::vector<std::string> modes(argv + 1, argv + argc);
    if (modes.empty())
        modes = { "latency", "throughput" };
    for (auto const& mode : modes) {
        if (mode == "latency")
            bench_latency(program);
        else if (mode == "throughput")
            bench_throughput(program);
        else if (mode.starts_with("idle"))
            bench_backend::bench_idle(mode.starts_with("idle=") ? std::max(1, std::atoi(mode.c_str() + 5)) : 30);
        else if (mode == "longline")
            bench_backend::bench_long_line();
        else if (mode == "bigping")
            bench_backend::bench_big_ping();
        else if (mode == "flood")
            bench_backend::bench_flood();
    }
    return 0;
}
