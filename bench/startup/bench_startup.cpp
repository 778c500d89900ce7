// Start-up and idle footprint of the real application against a bare GTK 3 + Ayatana AppIndicator program (built
// beside this benchmark as bench_bare_tray), both started the same way in the same session, then one window cycle of
// the application: the main window opened from the tray, closed as a user closes it, opened and closed again.
//
//   xvfb-run -a dbus-run-session -- build/bench/startup/bench_startup <bundle>/bin/bravik-print-helper [runs]
//
// A third program, the bare tray linked with libcurl (bench_bare_tray_curl), shows the floor that libcurl's
// dependencies set: the application must speak HTTPS at start.
// Figures (medians over `runs`, default 7, the programs rotating):
//   exec until the exported menu answers dbusmenu GetLayout;
//   RssAnon and VmRSS of the process 2 s after that, with no window (from the last run), and whether WebKitGTK is
//   mapped;
//   the process tree (the application, its backend, the web-view host and WebKit's processes below it while a window
//   exists): VmRSS and Pss summed, with no window, 5 s after a window opened, and 10 s after it was closed; the time
//   from the tray click until the window exists and until WebKit's web process runs, for the first window and for the
//   one opened after all were closed.
// The application runs signed-out in a fresh HOME whose markers say the first run is done, so no window opens at
// start; update checks go to a loopback port where nothing listens. Every process started is ended by pid.
#include "tests/support/child_process.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/tray_bus.hpp"
#include "tests/support/x_windows.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::TrayBusClient;

constexpr const char* IDENTIFIER = "com.velmarsystems.bravik-print-helper";
constexpr const char* MAIN_TITLE = "Bravik Print Helper";

struct Program {
    std::string name;
    fs::path exe;
    std::string tray_path;
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool wait_for(
    const std::function<bool()>& condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = 2ms)
{
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

// One started program in a fresh HOME; the whole process tree is killed with it.
class Run {
public:
    explicit Run(const Program& program)
    {
        char home_template[] = "/tmp/bph-bench-home-XXXXXX";
        m_home = mkdtemp(home_template);
        auto config = m_home / ".config" / IDENTIFIER;
        fs::create_directories(config);
        fs::create_directories(m_home / "run");
        fs::permissions(m_home / "run", fs::perms::owner_all);
        std::ofstream(config / "autolaunch.prefs");
        std::ofstream(config / "bravik.prefs");
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_home / "run").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_home / "cache").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_STATE_HOME");
        unsetenv("XDG_DATA_HOME");
        setenv("DerozOzaze__UpdateEndpointUri", "https://127.0.0.1:9/Download/DerozOzaze/update.json", 1);

        m_started = Clock::now();
        auto child = test_support::ChildProcess::start({ .argv = { program.exe.string() },
            .in = test_support::Stream::inherit(),
            .out = test_support::Stream::null(),
            .err = test_support::Stream::null() });
        if (child)
            m_child.emplace(std::move(*child));
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run()
    {
        if (m_child) {
            for (pid_t member : test_support::process_tree(m_child->pid()))
                kill(member, SIGKILL);
            m_child->kill_and_reap();
        }
        std::error_code ec;
        fs::remove_all(m_home, ec);
    }

    [[nodiscard]] pid_t pid() const { return m_child ? m_child->pid() : -1; }
    [[nodiscard]] Clock::time_point started() const { return m_started; }

private:
    fs::path m_home;
    std::optional<test_support::ChildProcess> m_child;
    Clock::time_point m_started;
};

// The bus name serving the program's menu once it answers GetLayout.
std::optional<std::string> menu_owner(TrayBusClient& bus, pid_t pid, const std::string& tray_path)
{
    for (auto const& name : bus.unique_names_of(pid))
        if (bus.layout(name, tray_path))
            return name;
    return std::nullopt;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Idle {
    std::vector<double> startup_ms;
    long rss_anon_kb = -1;
    long vm_rss_kb = -1;
    bool webkit_mapped = false;
};

struct TreeFigures {
    long vm_rss_kb = 0;
    long pss_kb = 0;
    std::size_t processes = 0;
    std::size_t web_processes = 0;
};

TreeFigures tree_figures(pid_t pid)
{
    TreeFigures figures;
    auto tree = test_support::process_tree(pid);
    figures.processes = tree.size();
    for (pid_t member : tree)
        if (test_support::process_name(member).starts_with("WebKit"))
            ++figures.web_processes;
    figures.vm_rss_kb = test_support::tree_memory_kb(pid, "VmRSS");
    figures.pss_kb = test_support::tree_memory_kb(pid, "Pss");
    return figures;
}

std::string describe(const TreeFigures& figures)
{
    return fmt::format("VmRSS {:7.1f} MB, Pss {:7.1f} MB, {} processes ({} of WebKit)", figures.vm_rss_kb / 1024.0,
        figures.pss_kb / 1024.0, figures.processes, figures.web_processes);
}

void measure_start(TrayBusClient& bus, const Program& program, bool last, Idle& idle)
{
    Run run(program);
    if (run.pid() <= 0)
        return;
    std::optional<std::string> owner;
    if (!wait_for([&] { return (owner = menu_owner(bus, run.pid(), program.tray_path)).has_value(); }, 20s))
        return;
    idle.startup_ms.push_back(ms_since(run.started()));
    if (!last)
        return;
    std::this_thread::sleep_for(2s);
    idle.rss_anon_kb = test_support::memory_kb(run.pid(), "RssAnon").value_or(-1);
    idle.vm_rss_kb = test_support::memory_kb(run.pid(), "VmRSS").value_or(-1);
    idle.webkit_mapped = test_support::maps_file_containing(run.pid(), "libwebkit2gtk");
}

// Opens the main window from the tray, then closes it; prints what it saw. False when a step did not happen.
bool window_cycle(
    TrayBusClient& bus, const Program& app, const std::string& owner, pid_t pid, int cycle, const TreeFigures& before)
{
    auto layout = bus.layout(owner, app.tray_path);
    if (!layout)
        return false;
    auto open
        = std::ranges::find_if(*layout, [](auto const& item) { return item.label == "Open Bravik Print Helper"; });
    if (open == layout->end() || !bus.click(owner, app.tray_path, open->id))
        return false;
    auto clicked = Clock::now();
    double window_ms = -1, web_process_ms = -1;
    bool seen = wait_for(
        [&] {
            if (window_ms < 0 && !test_support::x_windows_titled(MAIN_TITLE).empty())
                window_ms = ms_since(clicked);
            if (web_process_ms < 0 && tree_figures(pid).web_processes > 0)
                web_process_ms = ms_since(clicked);
            return window_ms >= 0 && web_process_ms >= 0;
        },
        20s, 5ms);
    if (!seen)
        return false;
    std::this_thread::sleep_for(5s);
    auto open_figures = tree_figures(pid);
    for (auto window : test_support::x_windows_titled(MAIN_TITLE))
        test_support::request_x_window_close(window);
    if (!wait_for([] { return test_support::x_windows_titled(MAIN_TITLE).empty(); }, 10s, 20ms))
        return false;
    std::this_thread::sleep_for(10s);
    auto closed = tree_figures(pid);
    fmt::print("window {} ({}): click to window {:.0f} ms, to WebKit's web process {:.0f} ms\n", cycle,
        cycle == 1 ? "the first" : "after all were closed", window_ms, web_process_ms);
    fmt::print("  open, after 5 s:        {}\n", describe(open_figures));
    fmt::print("  10 s after closing it:  {}  -> {:.2f}x VmRSS, {:.2f}x Pss of no window\n", describe(closed),
        double(closed.vm_rss_kb) / double(before.vm_rss_kb), double(closed.pss_kb) / double(before.pss_kb));
    return true;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: {} <path to bravik-print-helper> [runs]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    Program bare { "bare tray", self.parent_path() / "bench_bare_tray", "/org/ayatana/NotificationItem/bph_bare_tray" };
    Program app { "bravik-print-helper", argv[1], "/org/ayatana/NotificationItem/bravik_print_helper" };
    TrayBusClient bus;
    if (!bus.connected() || !std::getenv("DISPLAY")) {
        fmt::print(stderr, "needs a display and a session bus: run under xvfb-run -a dbus-run-session\n");
        return 2;
    }

    Program curl_tray { "bare tray + libcurl", self.parent_path() / "bench_bare_tray_curl", bare.tray_path };
    Idle bare_idle, app_idle, curl_idle;
    for (int run = 0; run < runs; ++run) {
        bool last = run == runs - 1;
        // Rotating, so none always runs on the warmer cache.
        std::vector<std::pair<const Program*, Idle*>> order { { &bare, &bare_idle }, { &app, &app_idle },
            { &curl_tray, &curl_idle } };
        std::rotate(order.begin(), order.begin() + run % 3, order.end());
        for (auto [program, idle] : order)
            measure_start(bus, *program, last, *idle);
    }
    if (app_idle.startup_ms.empty() || bare_idle.startup_ms.empty() || curl_idle.startup_ms.empty()) {
        fmt::print(stderr, "a status item never answered\n");
        return 1;
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    double app_ms = median(app_idle.startup_ms), bare_ms = median(bare_idle.startup_ms);
    fmt::print("exec until the menu answers GetLayout, median of {}: app {:.1f} ms, bare tray {:.1f} ms -> {:.2f}x\n",
        runs, app_ms, bare_ms, ratio(app_ms, bare_ms));
    fmt::print("2 s idle, no window: RssAnon app {:.1f} MB, bare {:.1f} MB -> {:.2f}x; VmRSS app {:.1f} MB, bare "
               "{:.1f} MB -> {:.2f}x\n",
        app_idle.rss_anon_kb / 1024.0, bare_idle.rss_anon_kb / 1024.0,
        ratio(app_idle.rss_anon_kb, bare_idle.rss_anon_kb), app_idle.vm_rss_kb / 1024.0, bare_idle.vm_rss_kb / 1024.0,
        ratio(app_idle.vm_rss_kb, bare_idle.vm_rss_kb));
    fmt::print("WebKitGTK mapped by the idle app: {}\n", app_idle.webkit_mapped ? "yes" : "no");
    double curl_ms = median(curl_idle.startup_ms);
    fmt::print("floor, bare tray + libcurl: exec until GetLayout {:.1f} ms -> {:.2f}x; RssAnon {:.1f} MB -> {:.2f}x; "
               "VmRSS {:.1f} MB -> {:.2f}x of the bare tray\n",
        curl_ms, ratio(curl_ms, bare_ms), curl_idle.rss_anon_kb / 1024.0,
        ratio(curl_idle.rss_anon_kb, bare_idle.rss_anon_kb), curl_idle.vm_rss_kb / 1024.0,
        ratio(curl_idle.vm_rss_kb, bare_idle.vm_rss_kb));

    Run run(app);
    std::optional<std::string> owner;
    if (run.pid() <= 0
        || !wait_for([&] { return (owner = menu_owner(bus, run.pid(), app.tray_path)).has_value(); }, 20s)) {
        fmt::print(stderr, "the application's status item never answered\n");
        return 1;
    }
    std::this_thread::sleep_for(2s);
    auto before = tree_figures(run.pid());
    fmt::print("process tree, no window:  {}\n", describe(before));
    for (int cycle = 1; cycle <= 2; ++cycle) {
        if (!window_cycle(bus, app, *owner, run.pid(), cycle, before)) {
            fmt::print(stderr, "window cycle {} did not complete\n", cycle);
            return 1;
        }
    }
    return 0;
}
