// Page command round trip through the real channel: a page in the real web view calls "get_auth_state" 1,000 times,
// one after the other, and reports the median and p99 of the time from postMessage to the resolved reply, measured
// with the page's own clock. WebKit coarsens that clock to whole milliseconds, so the calls are also timed in runs of
// ten, which gives the per-call time to a tenth of a millisecond. The shell core, the GTK backend and the permission
// table are the application's; the own commands are answered by the page-session's dispatcher (signed in), which
// answers in place as the real one does.
//
// Run under `xvfb-run -a dbus-run-session -- build/bench/channel/bench_channel [calls]`.
#include "tests/support/webview_session.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

using namespace test_support::webview;

int main(int argc, char** argv)
{
    int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    int status = 1;
    auto result = run_page_session({}, [&](PageSession& session) {
        if (!session.open({ "main", "", "Bravik Print Helper", 800, 680, false, true })) {
            std::fprintf(stderr, "the main window could not be opened\n");
            return;
        }
        if (!session.wait_for_text("main", "v" + std::string(APP_VERSION)).found) {
            std::fprintf(stderr, "the main page did not load\n");
            return;
        }
        auto measured = session.probe("main",
            fmt::format(R"((async () => {{
            const ipc = window.webkit.messageHandlers.ipc;
            const call = async () => {{
                const reply = await ipc.postMessage(JSON.stringify({{ cmd: "get_auth_state", payload: {{}} }}));
                if (!reply || reply.ok !== true) throw new Error("unexpected reply " + JSON.stringify(reply));
            }};
            const times = [];
            const runs = [];
            for (let i = 0; i < {0}; ++i) {{
                const start = performance.now();
                await call();
                times.push(performance.now() - start);
            }}
            for (let r = 0; r < {0} / 10; ++r) {{
                const start = performance.now();
                for (let i = 0; i < 10; ++i) await call();
                runs.push((performance.now() - start) / 10);
            }}
            const stats = (list) => {{
                list.sort((a, b) => a - b);
                return {{ median: list[Math.floor(list.length / 2)], p99: list[Math.floor(list.length * 0.99)], max: list[list.length - 1] }};
            }};
            return {{ single: stats(times), runs: stats(runs) }};
        }})())",
                calls),
            std::chrono::seconds(120));
        if (!measured || !measured->has_value()) {
            std::fprintf(stderr, "no measurement: %s\n", measured ? measured->error().c_str() : "time-out");
            return;
        }
        auto const& single = (**measured)["single"];
        auto const& runs = (**measured)["runs"];
        std::printf(
            "get_auth_state round trip, %d single calls (1 ms clock): median %.0f ms, p99 %.0f ms, max %.0f ms\n",
            calls, single["median"].get<double>(), single["p99"].get<double>(), single["max"].get<double>());
        std::printf(
            "get_auth_state round trip, %d runs of 10 calls, per call: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
            calls / 10, runs["median"].get<double>(), runs["p99"].get<double>(), runs["max"].get<double>());
        status = 0;
    });
    (void)result;
    return status;
}
