// Figures of the staged application, each from a fresh bundle and a fresh HOME (already signed in, so no window
// opens), its update checks pointed at a closed loopback port:
//   idle      wake-ups per second of the whole application (every thread's context switches) over N s while the
//             development backend reports LoggedIn;
//   longline  resident memory while the backend writes one 400 MB line without a line feed, against the idle figure
//             just before; then whether a state line right after it still reaches the tray;
//   bigping   resident memory over 20 s of health checks that the backend answers with a 1 GiB body (status 503, so
//             they follow one another without pause; then status 200, which ends them after one), against the idle
//             figure of the same application with the plain development backend, measured first in the same run;
//   flood     5 s of state lines at 20,000 lines/s (LoggedIn and LoggedOut in turn, then one LoggedOut): from the last
//             line until the tray (read over D-Bus) shows the last state for good and until the process stays under
//             20 % of a core (every 500 ms window from then on, watched for 15 s).
// Needs a display, a session bus and port 33420: run inside `unshare -n` under `xvfb-run -a dbus-run-session --`.
#include "bench/backend/staged.hpp"
#include "tests/support/files.hpp"

#include "platform/http/http.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/tray_bus.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench_backend {

namespace {

using test_support::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* IDENTIFIER = "com.velmarsystems.bravik-print-helper";
constexpr const char* TRAY_PATH = "/org/ayatana/NotificationItem/bravik_print_helper";

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The application from a freshly staged bundle, with `script` for its backend; stopped and cleaned up at the end.
class StagedApp {
public:
    explicit StagedApp(const std::string& script)
    {
        m_stage = (fs::temp_directory_path() / "bph-bench-XXXXXX").string();
        if (!mkdtemp(m_stage.data()))
            throw std::runtime_error("mkdtemp failed");
        auto bundle = fs::path(m_stage) / "bundle";
        m_home = fs::path(m_stage) / "home";
        fs::create_directories(m_home / "run");
        fs::permissions(m_home / "run", fs::perms::owner_all);
        auto config = m_home / ".config" / IDENTIFIER;
        fs::create_directories(config);
        std::ofstream(config / "bravik.prefs").close();
        std::ofstream(config / "autolaunch.prefs").close();
        std::ofstream(fs::path(m_stage) / "backend.script") << script;
        if (std::system(fmt::format(
                "bash '{}/scripts/stage-bundle.sh' '{}' '{}'", BPH_SOURCE_DIR, BPH_BUILD_DIR, bundle.string())
                            .c_str())
            != 0)
            throw std::runtime_error("staging the bundle failed");

        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            bool dropped = false;
            for (auto const* drop : { "HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "XDG_RUNTIME_DIR=",
                     "BPH_DEV_BACKEND_", "DerozOzaze__", "TAURI_BRAVIK_" })
                dropped = dropped || text.starts_with(drop);
            if (!dropped)
                entries.push_back(text);
        }
        entries.push_back("HOME=" + m_home.string());
        entries.push_back("XDG_RUNTIME_DIR=" + (m_home / "run").string());
        entries.push_back("BPH_DEV_BACKEND_SCRIPT=" + (fs::path(m_stage) / "backend.script").string());
        entries.push_back("DerozOzaze__UpdateEndpointUri=https://127.0.0.1:9/Download/DerozOzaze/update.json");
        auto child = test_support::ChildProcess::start({ .argv = { (bundle / "bin/bravik-print-helper").string() },
            .environment = std::move(entries),
            .clean_environment = true,
            .in = test_support::Stream::inherit(),
            .out = test_support::Stream::file(fs::path(m_stage) / "app.out"),
            .err = test_support::Stream::file(fs::path(m_stage) / "app.err") });
        if (!child)
            throw std::runtime_error(fmt::format("cannot start the application: {}", child.error()));
        m_child.emplace(std::move(*child));
    }

    ~StagedApp()
    {
        (void)platform::http::http_post_empty_body_blocking("http://localhost:33420/shutdown", 2s);
        if (!m_child->wait_for_exit(5s))
            m_child->kill_and_reap();
        std::error_code ec;
        fs::remove_all(m_stage, ec);
    }
    StagedApp(const StagedApp&) = delete;
    StagedApp& operator=(const StagedApp&) = delete;

    [[nodiscard]] pid_t pid() const { return m_child->pid(); }
    [[nodiscard]] std::string log() const
    {
        return read_file(m_home / ".local/state" / IDENTIFIER / "logs/bravik_tauri.log");
    }

    // Kibibytes of resident memory (VmRSS).
    [[nodiscard]] long resident_kib() const
    {
        std::ifstream status(fmt::format("/proc/{}/status", m_child->pid()));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:"))
                return std::stol(line.substr(6));
        return -1;
    }

    // Clock ticks of CPU time used so far by all threads.
    [[nodiscard]] long long cpu_ticks() const
    {
        std::string stat = read_file(fmt::format("/proc/{}/stat", m_child->pid()));
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                utime = std::stoll(field);
            if (i == 15) {
                stime = std::stoll(field);
                break;
            }
        }
        return utime + stime;
    }

    // The menu labels of the exported status item; empty when it cannot be read.
    std::vector<std::string> menu(test_support::TrayBusClient& bus) const
    {
        for (auto const& name : bus.unique_names_of(m_child->pid()))
            if (auto layout = bus.layout(name, TRAY_PATH))
                return test_support::labels_of(*layout);
        return {};
    }

    bool wait_for_status(
        test_support::TrayBusClient& bus, const std::string& status, std::chrono::seconds limit = 20s) const
    {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            auto labels = menu(bus);
            if (!labels.empty() && labels[0] == status)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    [[nodiscard]] bool backend_listens() const
    {
        for (int i = 0; i < 200; ++i) {
            auto ping = platform::http::http_get("http://localhost:33420/ping");
            if (ping && ping->status == 200)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    std::string m_stage;
    fs::path m_home;
    std::optional<test_support::ChildProcess> m_child;
};

bool have_display_and_bus(const char* what)
{
    if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    fmt::print("{}: needs a display and a session bus; run under xvfb-run -a dbus-run-session --\n", what);
    return false;
}

struct ThreadCount {
    std::string name;
    long long switches = 0;
};

std::map<int, ThreadCount> context_switches(pid_t pid)
{
    std::map<int, ThreadCount> threads;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        ThreadCount count;
        std::ifstream(entry.path() / "comm") >> count.name;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                count.switches += std::stoll(line.substr(line.find(':') + 1));
        }
        threads[std::stoi(entry.path().filename().string())] = count;
    }
    return threads;
}

}

void bench_idle(int seconds)
{
    if (!have_display_and_bus("idle"))
        return;
    StagedApp app("");
    // Signed in: the tray shows "Connected" and the health monitor polls every 5 s.
    if (!app.backend_listens()) {
        fmt::print("idle: the backend does not answer\n");
        return;
    }
    std::this_thread::sleep_for(1s);
    auto login = platform::http::http_post_empty_body("http://localhost:33420/login");
    if (!login || login->status != 200)
        fmt::print("idle: the backend did not accept /login\n");
    std::this_thread::sleep_for(2s);
    if (app.log().find("Bravik::Status::LoggedIn") == std::string::npos)
        fmt::print("idle: the application has not seen the LoggedIn line; the figure is not the signed-in one\n");

    auto before = context_switches(app.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto after = context_switches(app.pid());

    long long total = 0;
    std::vector<std::pair<long long, std::string>> busiest;
    for (auto const& [tid, count] : after) {
        auto it = before.find(tid);
        long long delta = count.switches - (it == before.end() ? 0 : it->second.switches);
        total += delta;
        if (delta > 0)
            busiest.emplace_back(delta, fmt::format("{} ({})", count.name, tid));
    }
    std::sort(busiest.rbegin(), busiest.rend());
    fmt::print("idle while LoggedIn, whole application ({} threads) over {} s: {:.2f} wake-ups/s\n", after.size(),
        seconds, double(total) / seconds);
    for (std::size_t i = 0; i < std::min<std::size_t>(busiest.size(), 6); ++i)
        fmt::print("  {:>7.2f}/s  {}\n", double(busiest[i].first) / seconds, busiest[i].second);
}

namespace {

struct MemoryWatch {
    long peak_kib = 0;
    std::size_t answers = 0;
};

// Samples the application's resident memory until `limit` or until `done` holds, counting the health checks answered.
MemoryWatch watch_health_checks(
    const StagedApp& app, std::chrono::seconds limit, const std::function<bool(const std::string&)>& done)
{
    MemoryWatch watch;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        watch.peak_kib = std::max(watch.peak_kib, app.resident_kib());
        if (done(app.log()))
            break;
        std::this_thread::sleep_for(10ms);
    }
    watch.peak_kib = std::max(watch.peak_kib, app.resident_kib());
    watch.answers = count_of(app.log(), "[INFO] Ok!\n");
    return watch;
}

}

void bench_big_ping()
{
    if (!have_display_and_bus("bigping"))
        return;
    constexpr long long GIB = 1LL << 30;
    test_support::TrayBusClient bus;
    // The first application of a session also brings the accessibility bus up, which weighs some 50 MB in it: the
    // idle figure comes from a second one, as do the figures it is set against.
    long idle = 0;
    for (int run = 0; run < 2; ++run) {
        StagedApp app("");
        if (!app.backend_listens() || !app.wait_for_status(bus, "Initializing...")) {
            fmt::print("bigping: the application did not come up\n");
            return;
        }
        std::this_thread::sleep_for(3s);
        idle = app.resident_kib();
    }
    for (int status : { 503, 200 }) {
        StagedApp app(fmt::format("sized GET /ping {} {}\n", status, GIB));
        if (!app.wait_for_status(bus, "Initializing...")) {
            fmt::print("bigping: the application did not come up\n");
            return;
        }
        auto started = Clock::now();
        auto watch = watch_health_checks(app, 20s, [&](const std::string& log) {
            return status == 200 && log.find("Attempting to reconnect...") != std::string::npos;
        });
        fmt::print("/ping answered {} with a 1 GiB body, {:.1f} s, {} answers read: resident peak {:.1f} MB against "
                   "{:.1f} MB idle (plain backend, same run): +{:.1f} MB (target +64 MB)\n",
            status, seconds_since(started), watch.answers, watch.peak_kib / 1024.0, idle / 1024.0,
            (watch.peak_kib - idle) / 1024.0);
    }
}

void bench_long_line()
{
    if (!have_display_and_bus("longline"))
        return;
    constexpr long long bytes = 400LL << 20;
    StagedApp app(fmt::format(
        "repeat on POST /longline stdout {} 0 x\nprint on POST /longline stdout \\nBravik::Status::LoggedIn\n", bytes));
    test_support::TrayBusClient bus;
    if (!app.backend_listens() || !app.wait_for_status(bus, "Initializing...")) {
        fmt::print("longline: the application did not come up\n");
        return;
    }
    std::this_thread::sleep_for(2s);
    long idle = app.resident_kib();

    auto started = Clock::now();
    std::optional<bool> answered;
    std::thread writer([&] {
        auto answer = platform::http::http_post_empty_body("http://localhost:33420/longline");
        answered = answer && answer->status == 200;
    });
    long peak = idle;
    while (!answered) {
        peak = std::max(peak, app.resident_kib());
        std::this_thread::sleep_for(5ms);
    }
    writer.join();
    double written_in = seconds_since(started);
    bool connected = app.wait_for_status(bus, "Connected", 10s);
    peak = std::max(peak, app.resident_kib());
    auto log = app.log();

    fmt::print("400 MB line without line feed: resident {:.1f} MB idle, peak {:.1f} MB while it arrived (+{:.1f} MB; "
               "target +64 MB); "
               "read in {:.2f} s ({:.0f} MB/s)\n",
        idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0, written_in, 400 / written_in);
    fmt::print("  the state line after it: {}; Warn records of the cut: {}\n",
        connected ? "tray shows Connected" : "NOT shown", count_of(log, "][WARN] a line on the standard output"));
}

void bench_flood()
{
    if (!have_display_and_bus("flood"))
        return;
    constexpr int pairs_per_second = 10'000; // 20,000 lines/s
    constexpr int seconds = 5;
    StagedApp app(
        fmt::format("repeat on POST /flood stdout {} {} Bravik::Status::LoggedIn\\nBravik::Status::LoggedOut\\n\n"
                    "print on POST /flood stdout Bravik::Status::LoggedOut\n",
            pairs_per_second * seconds, pairs_per_second));
    test_support::TrayBusClient bus;
    if (!app.backend_listens() || !app.wait_for_status(bus, "Initializing...")) {
        fmt::print("flood: the application did not come up\n");
        return;
    }
    // From a signed-in tray, so that the last state differs from the one before the flood.
    (void)platform::http::http_post_empty_body("http://localhost:33420/login");
    if (!app.wait_for_status(bus, "Connected")) {
        fmt::print("flood: the tray never showed Connected\n");
        return;
    }
    std::this_thread::sleep_for(1s);

    auto flood_start = Clock::now();
    auto answer = platform::http::http_post_empty_body("http://localhost:33420/flood");
    auto last_line = Clock::now();
    if (!answer || answer->status != 200) {
        fmt::print("flood: the backend did not take /flood\n");
        return;
    }
    double writing = std::chrono::duration<double>(last_line - flood_start).count();

    // Watch for 15 s: the last moment the tray did not show the last state, and the last 500 ms window above 20 %.
    constexpr auto watch = 15s;
    constexpr auto window = 500ms;
    double last_wrong = 0, last_busy = 0, busiest = 0;
    auto window_start = Clock::now();
    auto ticks_at_window = app.cpu_ticks();
    long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    while (Clock::now() - last_line < watch) {
        auto labels = app.menu(bus);
        double now = seconds_since(last_line);
        if (labels.empty() || labels[0] != "Not Connected")
            last_wrong = now;
        if (Clock::now() - window_start >= window) {
            auto ticks = app.cpu_ticks();
            double length = std::chrono::duration<double>(Clock::now() - window_start).count();
            double share = double(ticks - ticks_at_window) / double(ticks_per_second) / length;
            busiest = std::max(busiest, share);
            if (share >= 0.2)
                last_busy = now;
            window_start = Clock::now();
            ticks_at_window = ticks;
        }
        std::this_thread::sleep_for(20ms);
    }
    auto log = app.log();
    fmt::print("flood of {} state lines in {:.2f} s ({:.0f} lines/s written): tray shows the last state for good "
               "{:.2f} s after "
               "the last line; under 20 % of a core for good {:.2f} s after it (windows of {} ms; busiest {:.0f} %) "
               "(target: both < 3 s)\n",
        2 * pairs_per_second * seconds + 1, writing, (2 * pairs_per_second * seconds + 1) / writing, last_wrong,
        last_busy, std::chrono::duration_cast<std::chrono::milliseconds>(window).count(), busiest * 100);
    fmt::print("  records: {} state lines, {} update checks, {} tray menus replaced\n",
        count_of(log, "[INFO] Bravik::Status::"), count_of(log, "Checking for updates..."),
        count_of(log, "Updated tray menu"));
}

}
