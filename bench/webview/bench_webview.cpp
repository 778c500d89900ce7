// Time from window creation to the main page's first paint in the real web view, with the real shell serving the
// embedded interface and own commands answered at once (signed in).
//
// Run under `xvfb-run -a dbus-run-session -- build/bench/webview/bench_webview [runs]` (default 7 runs).
//
// Each run is a fresh process (so WebKit starts cold, as at application start) that opens the main window twice: the
// first ("first") and, after closing it and waiting until the web-view host and WebKit's helper processes below it
// have ended, a second one ("reopened": a new host, a new context, new processes; the page cache is warm).
// Measured from the moment the shell asked the GTK backend for the window (which starts the web-view host each time,
// since the first window and the reopened one both come when no window exists):
//   committed   the table answered the entry page's request (the answer then goes to the host);
//   fcp         first contentful paint as WebKit's Paint Timing reports it: the prerendered entry page drawn. This is
//               the "first paint" figure;
//   first call  the page's first channel call: the main script ran and hydrated the page;
//   status      the frame that shows "Bravik Print Helper connected" has been drawn (a mutation observer installed
//               before the answer to "get_auth_state" reaches the page, then one animation frame);
//   finished    the load event of the entry page has ended (Navigation Timing's loadEventEnd).
// Page times come from the page's clock (performance.timeOrigin + performance.now(), wall time) and are compared with
// the wall time at window creation; the first call uses the steady clock.
//
// Model: the parent only spawns children (`--once`), reads one JSON line from each and prints medians. In a child the
// shell loop runs on the main thread and the script on its own thread (tests/support/webview_session.hpp).
#include "tests/support/child_process.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/webview_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace test_support::webview;
using nlohmann::json;

namespace {

double wall_ms(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

double ms_between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// What one window's load looked like; written on the main thread, read by the script after the page reported.
struct Load {
    Clock::time_point created;
    double created_wall = 0;
    std::uint64_t status_tag = 0;
    bool observer_sent = false;
};

struct Watch {
    std::mutex mutex;
    Load load;
};

std::string status_observer(std::uint64_t tag)
{
    return fmt::format(R"((() => {{
  const wanted = "Bravik Print Helper connected";
  const report = () => window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({{
    cmd: "report", payload: {{ tag: {}, at: performance.timeOrigin + performance.now() }} }}));
  const drawn = () => requestAnimationFrame(() => setTimeout(report, 0));
  if (document.body.textContent.includes(wanted)) return drawn();
  const observer = new MutationObserver(() => {{
    if (!document.body.textContent.includes(wanted)) return;
    observer.disconnect();
    drawn();
  }});
  observer.observe(document.body, {{ subtree: true, childList: true, characterData: true }});
}})();)",
        tag);
}

// One window's figures in milliseconds after creation; null where a stage was not seen.
json measure_window(PageSession& pages, Watch& watch)
{
    json out;
    auto spec = main_window_spec();
    if (auto opened = pages.open(spec); !opened) {
        out["error"] = opened.error();
        return out;
    }
    std::uint64_t tag;
    {
        std::lock_guard lock(watch.mutex);
        tag = watch.load.status_tag;
    }
    auto status = pages.wait_for_report(tag, 10s);
    auto paint = pages.probe("main",
        "performance.getEntriesByName('first-contentful-paint').map((e) => performance.timeOrigin + e.startTime)");
    auto navigation = pages.probe("main", R"((() => {
  const entry = performance.getEntriesByType("navigation")[0];
  return entry && entry.loadEventEnd > 0 ? { finished: performance.timeOrigin + entry.loadEventEnd } : null;
})())");
    auto served = pages.served();
    auto calls = pages.calls("main");
    std::lock_guard lock(watch.mutex);
    auto const& load = watch.load;
    auto page_ms = [&](const char* name) {
        if (!navigation || !*navigation || !(**navigation).is_object() || !(**navigation)[name].is_number())
            return json();
        return json((**navigation)[name].get<double>() - load.created_wall);
    };
    auto entry = std::ranges::find_if(
        served, [&](const ServedAsset& asset) { return asset.path == "/" && asset.at >= load.created; });
    out["committed"] = entry == served.end() ? json() : json(ms_between(load.created, entry->at));
    out["finished"] = page_ms("finished");
    // The reopened window has the same label as the first one: only its own calls count.
    auto first = std::ranges::find_if(calls, [&](const ChannelCall& call) { return call.at >= load.created; });
    out["first_call"] = first == calls.end() ? json() : json(ms_between(load.created, first->at));
    out["status"] = status && status->contains("at") ? json((*status)["at"].get<double>() - load.created_wall) : json();
    out["fcp"]
        = paint && *paint && (**paint).size() == 1 ? json((**paint)[0].get<double>() - load.created_wall) : json();
    return out;
}

int run_once()
{
    Watch watch;
    json result;
    SessionOptions options;
    options.after_create_window = [&](const platform::shell::WindowSpec&, Clock::time_point created) {
        std::lock_guard lock(watch.mutex);
        auto tag = watch.load.status_tag;
        watch.load = Load {};
        watch.load.created = created;
        watch.load.created_wall = wall_ms(std::chrono::system_clock::now() - (Clock::now() - created));
        watch.load.status_tag = tag;
    };
    options.before_page_call = [&](const ChannelCall& call) -> std::optional<std::string> {
        std::lock_guard lock(watch.mutex);
        if (call.label != "main" || watch.load.observer_sent)
            return std::nullopt;
        watch.load.observer_sent = true;
        return status_observer(watch.load.status_tag);
    };
    auto session = run_page_session(std::move(options), [&](PageSession& pages) {
        for (auto const* name : { "first", "reopened" }) {
            {
                std::lock_guard lock(watch.mutex);
                watch.load.status_tag = pages.reserve_tag();
                watch.load.observer_sent = false;
            }
            result[name] = measure_window(pages, watch);
            if (auto window = platform::shell::find_webview_window(pages.app(), "main"))
                (void)platform::shell::destroy_window(*window);
            for (int i = 0; i < 100 && platform::shell::find_webview_window(pages.app(), "main"); ++i)
                std::this_thread::sleep_for(10ms);
            // The next window starts the host and WebKit's processes anew, as after the last window of the application
            // closed.
            auto processes_below = [] { return test_support::process_tree(getpid()).size() - 1; };
            for (int i = 0; i < 1000 && processes_below() > 0; ++i)
                std::this_thread::sleep_for(10ms);
            result[name]["processes_after_close"] = processes_below();
        }
    });
    if (!session.exit || !session.finished) {
        fmt::print(stderr, "run failed: {}\n", session.exit ? "the script did not finish" : session.exit.error());
        return 1;
    }
    fmt::print("{}\n", result.dump());
    return 0;
}

std::optional<json> spawn_once(const std::string& self, const std::filesystem::path& data_dir)
{
    // WebKit's caches and website data stay in a directory of this benchmark.
    auto child = test_support::ChildProcess::start({ .argv = { self, "--once" },
        .environment
        = { "XDG_CACHE_HOME=" + (data_dir / "cache").string(), "XDG_DATA_HOME=" + (data_dir / "data").string() },
        .in = test_support::Stream::inherit(),
        .out = test_support::Stream::pipe() });
    if (!child)
        return std::nullopt;
    std::string output, ignored;
    child->drain(output, ignored, std::chrono::minutes(10));
    auto status = child->wait_for_exit(std::chrono::minutes(10));
    if (!status || status->signal != 0 || status->code != 0)
        return std::nullopt;
    // The figures are the last line; libraries may print before it.
    auto end = output.find_last_not_of('\n');
    if (end == std::string::npos)
        return std::nullopt;
    auto start = output.rfind('\n', end);
    auto parsed = json::parse(output.substr(start == std::string::npos ? 0 : start + 1,
                                  end + 1 - (start == std::string::npos ? 0 : start + 1)),
        nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

double median_of(std::vector<double> values)
{
    std::ranges::sort(values);
    return values.size() % 2 ? values[values.size() / 2]
                             : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

std::string figure(std::vector<double> values)
{
    if (values.empty())
        return "      n/a";
    auto [low, high] = std::ranges::minmax(values);
    return fmt::format("{:7.1f} ms (min {:.1f}, max {:.1f})", median_of(values), low, high);
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && std::string_view(argv[1]) == "--once")
        return run_once();

    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        fmt::print(stderr, "cannot find this executable: {}\n", error.message());
        return 1;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "bph-bench-webview-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        fmt::print(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    std::filesystem::path data_dir = pattern;

    const std::array<std::pair<const char*, const char*>, 5> stages { { { "committed", "load committed" },
        { "fcp", "first contentful paint" }, { "first_call", "first channel call" }, { "status", "status card drawn" },
        { "finished", "load finished" } } };
    std::map<std::string, std::map<std::string, std::vector<double>>> samples;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        auto run = spawn_once(self.string(), data_dir);
        if (!run) {
            ++failed;
            continue;
        }
        for (auto const* window : { "first", "reopened" })
            for (auto const& [stage, title] : stages)
                if ((*run)[window].contains(stage) && (*run)[window][stage].is_number())
                    samples[window][stage].push_back((*run)[window][stage].get<double>());
    }
    std::filesystem::remove_all(data_dir, error);

    fmt::print("main page in the real web view, {} runs ({} failed); medians after window creation\n", runs, failed);
    for (auto const* window : { "first", "reopened" }) {
        fmt::print("{} window:\n", window);
        for (auto const& [stage, title] : stages)
            fmt::print("  {:<24} {}\n", title, figure(samples[window][stage]));
    }
    auto first = samples["first"]["fcp"], reopened = samples["reopened"]["fcp"];
    fmt::print(
        "first paint (fcp): first window {}; reopened after all were closed {}\n", figure(first), figure(reopened));
    if (!first.empty() && !reopened.empty())
        fmt::print("reopened / first (medians): {:.2f}x\n", median_of(reopened) / median_of(first));
    return failed == runs ? 1 : 0;
}
