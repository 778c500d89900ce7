// The GTK backend's windows: a real web view (in the web-view host) loading pages from the app scheme, the page
// channel with its answers and rejections, the label script, navigation refusal, scripts run from the shell, window
// destruction, and a host that dies or cannot be used.
#include "driver.hpp"

#include "platform/log/capture.hpp"
#include "platform/shell/gtk/app_uri.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/x_windows.hpp"

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform::shell;
using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;
using nlohmann::json;

namespace {

// The page served for both "/" and "/update". main.js is loaded as a module script, which is what
// lets it use top-level await to run its calls in order.
constexpr std::string_view INDEX_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css"><script type="module" src="/main.js"></script></head>
<body>test page</body></html>)";

// Calls every kind of answer the shell can give, reports what the page saw, then tries to leave the app origin.
constexpr std::string_view MAIN_JS = R"(
const post = (message) => window.webkit.messageHandlers.ipc.postMessage(message);
const unwrap = async (promise) => {
  const reply = await promise;
  if (reply && reply.ok === true) return reply.value;
  throw { shellError: reply && reply.ok === false ? reply.error : reply };
};
const ipc = (message) => unwrap(post(JSON.stringify(message)));
window.ipcForShell = ipc;
const outcome = async (promise) => {
  try {
    return { resolved: await promise };
  } catch (error) {
    return { rejected: error && error.shellError !== undefined ? error.shellError : String(error) };
  }
};
const report = {
  label: window.__WINDOW_LABEL__,
  size: [window.innerWidth, window.innerHeight],
  echo: await outcome(ipc({ cmd: "echo", payload: { x: 1, s: "\u00e9" } })),
  fail: await outcome(ipc({ cmd: "fail" })),
  later: await outcome(ipc({ cmd: "later" })),
  dropped: await outcome(ipc({ cmd: "drop" })),
  fromWorker: await outcome(ipc({ cmd: "from-worker" })),
  notText: await outcome(unwrap(post({ cmd: "object" }))),
  missingStatus: (await fetch("/missing.txt")).status,
  cssType: (await fetch("/style.css")).headers.get("content-type"),
  encodedStatus: (await fetch("/fonts/a%20b%2520c.woff")).status,
  popupIsNull: window.open("http://example.invalid/popup") === null,
};
await ipc({ cmd: "report", payload: report });
location.href = "http://example.invalid/";
setTimeout(() => ipc({ cmd: "still-here", payload: { href: location.href } }), 300);
)";

// The app page embeds a sandboxed frame of its own origin, which tries the channel itself and through its parent, and
// a frame of another origin; the page itself keeps using the channel.
constexpr std::string_view FRAMES_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/frames.js"></script></head><body>frames</body></html>)";

// Waits up to 5000 ms for the sandboxed frame's findings, then falls back to a string so a silent
// frame still yields a report. The extra 300 ms gives the foreign frame's securitypolicyviolation
// event time to land in `violations` before the report is sent.
constexpr std::string_view FRAMES_JS = R"(
const ipc = async (message) => {
  const reply = await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify(message));
  if (reply && reply.ok === true) return reply.value;
  throw new Error(JSON.stringify(reply));
};
const violations = [];
document.addEventListener("securitypolicyviolation", (event) =>
  violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }));
const fromChild = new Promise((resolve) => {
  window.addEventListener("message", (event) => resolve(event.data), { once: true });
  setTimeout(() => resolve("no word from the frame"), 5000);
});
const child = document.createElement("iframe");
child.sandbox = "allow-scripts";
child.src = "/child.html";
document.body.append(child);
const foreign = document.createElement("iframe");
foreign.src = "http://example.invalid/frame";
document.body.append(foreign);
const child_tries = await fromChild;
await new Promise((resolve) => setTimeout(resolve, 300));
const echo = await ipc({ cmd: "echo", payload: { from: "top" } });
await ipc({ cmd: "report", payload: { child_tries, violations, echo } });
)";

// Each attempt records either "posted" or the name of the error it threw. The sandbox grants only
// allow-scripts, so the frame's origin is opaque; it therefore sends its findings to the parent
// with target origin "*".
constexpr std::string_view CHILD_HTML = R"(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
const tries = {};
try {
  window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "from-subframe" }));
  tries.own = "posted";
} catch (error) {
  tries.own = error.name;
}
try {
  parent.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "from-subframe-via-parent" }));
  tries.parent = "posted";
} catch (error) {
  tries.parent = error.name;
}
parent.postMessage(tries, "*");
</script></body></html>)";

// One page message as the core received it, kept so tests can check it after the drive has ended.
struct Message {
    std::string label;
    std::string page_uri;
    // The message text parsed with exceptions turned off, so bad text becomes a discarded value
    // instead of throwing inside the callback.
    json body;
    // Taken from is_main_thread() when the message arrives. The tests expect it to be true for
    // every message, including "from-worker", whose reply alone comes from another thread.
    bool on_main = false;
};

// The core's side, as far as these tests need it. Touched on the main thread, read by the script under the mutex.
class FakeCore {
public:
    // All three callbacks capture `this`, which is why copying is deleted: a copy would leave the
    // backend calling into the original object.
    explicit FakeCore(GtkBackend& backend) : m_backend(backend)
    {
        BackendCallbacks callbacks;
        // Asset requests are answered by serve(), page messages by handle(), and destroyed windows
        // are appended under the mutex.
        callbacks.serve_asset = [this](const std::string& path) { return serve(path); };
        callbacks.on_page_message = [this](const std::string& label, const std::string& uri, const std::string& text,
                                        PageReply reply) { handle(label, uri, text, std::move(reply)); };
        callbacks.on_window_destroyed = [this](const std::string& label) {
            std::lock_guard lock(m_mutex);
            m_destroyed.push_back(label);
        };
        backend.set_callbacks(std::move(callbacks));
    }
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;
    // Joins the threads started for "from-worker" replies. Destroying a std::thread that is still
    // joinable terminates the program.
    ~FakeCore()
    {
        for (auto& worker : m_workers)
            worker.join();
    }

    // Returns a copy of the first message whose "cmd" matches, so the caller holds no reference
    // while the main thread keeps appending. A message with no "cmd" matches only an empty query.
    std::optional<Message> find(std::string_view cmd)
    {
        std::lock_guard lock(m_mutex);
        for (const auto& message : m_messages)
            if (message.body.value("cmd", "") == cmd)
                return message;
        return std::nullopt;
    }
    // A snapshot copy, taken under the lock.
    std::vector<Message> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Labels in the order their destruction was reported. Duplicates are kept, so tests can count
    // the reports.
    std::vector<std::string> destroyed()
    {
        std::lock_guard lock(m_mutex);
        return m_destroyed;
    }
    std::vector<std::string> served()
    {
        std::lock_guard lock(m_mutex);
        return m_served;
    }

private:
    // Every requested path is recorded before a response is chosen, so a 404 path shows up too;
    // "/fonts/a%20b%2520c.woff" falls through to the 404 and is still listed. "/" and "/update"
    // serve the same page.
    AssetResponse serve(const std::string& path)
    {
        {
            std::lock_guard lock(m_mutex);
            m_served.push_back(path);
        }
        auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
        if (path == "/main.js")
            return { 200, "text/javascript", bytes(MAIN_JS) };
        if (path == "/style.css")
            return { 200, "text/css", bytes("body { margin: 0 }") };
        if (path == "/" || path == "/update")
            return { 200, "text/html", bytes(INDEX_HTML) };
        if (path == "/frames")
            return { 200, "text/html", bytes(FRAMES_HTML) };
        if (path == "/frames.js")
            return { 200, "text/javascript", bytes(FRAMES_JS) };
        if (path == "/child.html")
            return { 200, "text/html", bytes(CHILD_HTML) };
        return { 404, "text/plain", bytes("not found") };
    }

    void handle(const std::string& label, const std::string& uri, const std::string& text, PageReply reply)
    {
        // Recorded before any reply is sent, so by the time the page can send its next message,
        // this one is already in the list.
        Message message { label, uri, json::parse(text, nullptr, false), m_backend.is_main_thread() };
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
        }
        auto cmd = message.body.value("cmd", "");
        if (cmd == "echo") {
            // Answers twice. The report expects only the first answer, {"echoed":...}, so the page
            // must keep what it got first even though the reply is called again.
            reply(true, json { { "echoed", message.body["payload"] } }.dump());
            reply(true, R"("answered twice")");
        } else if (cmd == "fail") {
            // The page's unwrap rethrows `reply.error`, so report.fail.rejected must equal exactly
            // this object.
            reply(false, R"({"code":7,"text":"boom"})");
        } else if (cmd == "later") {
            // Kept and answered from a later turn of the loop, as task commands do.
            (void)m_backend.post([reply] { reply(true, R"("late")"); });
        } else if (cmd == "drop") {
            // Dropped unanswered: the page must not wait forever.
        } else if (cmd == "from-worker") {
            // The reply is called from a new thread and the page expects the number 42. The thread
            // is kept so the destructor can join it.
            m_workers.emplace_back([reply] { reply(true, "42"); });
        } else {
            // Every other command, including "report", "still-here", "evaluated" and
            // "from-subframe", is answered with null.
            reply(true, "null");
        }
    }

    GtkBackend& m_backend;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::vector<std::string> m_destroyed;
    std::vector<std::string> m_served;
    std::vector<std::thread> m_workers;
};

// The X windows of this process's tree (the web-view host draws them) with this title.
std::vector<unsigned long> windows_titled(const std::string& title)
{
    // Only windows belonging to this process's tree with exactly this title are listed.
    return test_support::x_windows_titled(title, getpid());
}

// The web-view hosts running below this process.
std::vector<pid_t> hosts()
{
    // Compares each process name in the tree exactly and skips the test process itself.
    std::vector<pid_t> found;
    for (pid_t pid : test_support::process_tree(getpid()))
        if (pid != getpid() && test_support::process_name(pid) == "bph-webview-hos")
            found.push_back(pid);
    return found;
}

// Tests in this fixture use the `backend` and `core` members that BackendTest<FakeCore> provides,
// and pass it the string given here.
class GtkWindows : public BackendTest<FakeCore> {
protected:
    GtkWindows() : BackendTest("bph-window-test") { }
};

// Contains a double quote, "</script>" and a non-ASCII letter. The page must still read the label
// back unchanged from window.__WINDOW_LABEL__, and every message must arrive under it.
const std::string LABEL = "update \"quoted\" </script> \u00fc";

}

TEST_F(GtkWindows, APageTalksToTheShellThroughTheChannelAndCannotLeaveTheAppOrigin)
{
    // drive's result is checked after the body, so a body that runs past the limit fails the test.
    bool in_time = drive(*backend, [&](Driver& driver) {
        // The size 420 by 300 is checked against the page's innerWidth and innerHeight further
        // down.
        WindowSpec spec { LABEL, "/update", "Update Bravik Print Helper", 420, 300, false, true };
        ASSERT_TRUE(driver.create_window(spec));
        // main.js sends "report" only after all of its awaits settle, so a request that never
        // settles makes this wait fail.
        ASSERT_TRUE(driver.eventually([&] { return core->find("report").has_value(); }, 15000ms))
            << "the page never reported";
        auto report = core->find("report")->body["payload"];

        EXPECT_EQ(report["label"], LABEL);
        // The page's viewport matches the width and height requested in the spec.
        EXPECT_EQ(report["size"], json::array({ 420, 300 }));
        EXPECT_EQ(report["echo"], json::parse(R"({"resolved":{"echoed":{"x":1,"s":"\u00e9"}}})"));
        // A rejection reaches the page as {"ok": false, "error": e} with the value the shell rejected with.
        ASSERT_TRUE(report["fail"].contains("rejected")) << report["fail"].dump();
        EXPECT_EQ(report["fail"]["rejected"], json::parse(R"({"code":7,"text":"boom"})"));
        EXPECT_EQ(report["later"], json::parse(R"({"resolved":"late"})"));
        // The "drop" request went unanswered, yet the page's promise settled as a rejection;
        // otherwise the report would never have arrived.
        EXPECT_TRUE(report["dropped"].contains("rejected")) << report["dropped"].dump();
        EXPECT_EQ(report["fromWorker"], json::parse(R"({"resolved":42})"));
        // A non-string postMessage is rejected back to the page.
        EXPECT_TRUE(report["notText"].contains("rejected")) << report["notText"].dump();
        EXPECT_EQ(report["missingStatus"], 404);
        EXPECT_EQ(report["cssType"], "text/css");
        EXPECT_EQ(report["popupIsNull"], true);

        // Leaving for another origin is refused before anything loads; the page lives on.
        ASSERT_TRUE(driver.eventually([&] { return core->find("still-here").has_value(); }, 5000ms));
        // Checked after the page's 300 ms timer: the page is still at its app URI despite the
        // assignment to location.href.
        EXPECT_EQ(core->find("still-here")->body["payload"]["href"], "app://localhost/update");
        auto records = platform::log::captured_records();
        EXPECT_TRUE(std::ranges::any_of(
            records, [](const auto& r) { return r.message == "Refused navigation to http://example.invalid/"; }));

        // Scripts from the shell run in the page.
        driver.on_main([&] { backend->evaluate_script(LABEL, R"(window.ipcForShell({ cmd: "evaluated" }))"); });
        EXPECT_TRUE(driver.eventually([&] { return core->find("evaluated").has_value(); }));
    });
    ASSERT_TRUE(in_time);

    // Covers every message, "evaluated" included: each carries the window's label and page URI and
    // was handled on the main thread.
    for (const auto& message : core->messages()) {
        EXPECT_EQ(message.label, LABEL);
        EXPECT_EQ(message.page_uri, "app://localhost/update") << message.body.dump();
        EXPECT_TRUE(message.on_main);
    }
    // The object message was refused by the backend and never reached the core.
    EXPECT_FALSE(core->find("object"));
    auto served = core->served();
    EXPECT_NE(std::ranges::find(served, "/update"), served.end());
    EXPECT_NE(std::ranges::find(served, "/main.js"), served.end());
    // Paths reach the asset server as the page wrote them: it decodes them once, by its own rules.
    EXPECT_NE(std::ranges::find(served, "/fonts/a%20b%2520c.woff"), served.end());
}

TEST_F(GtkWindows, OnlyTheTopFrameReachesTheChannelAndFramesOfOtherOriginsAreRefused)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        // The "/frames" route serves FRAMES_HTML, whose script embeds both frames.
        WindowSpec spec { "frames", "/frames", "Frames", 320, 240, false, true };
        ASSERT_TRUE(driver.create_window(spec));
        ASSERT_TRUE(driver.eventually([&] { return core->find("report").has_value(); }, 15000ms))
            << "the page never reported";
        auto report = core->find("report")->body["payload"];

        // The sandboxed frame has no channel of its own and cannot borrow its parent's.
        EXPECT_EQ(report["child_tries"], json::parse(R"({"own":"TypeError","parent":"SecurityError"})"))
            << report.dump();
        // The frame of another origin is stopped by the content security policy before it loads.
        auto violations = report["violations"];
        // Among the violations there must be one for frame-src whose blocked URI starts with the
        // foreign origin.
        EXPECT_TRUE(std::ranges::any_of(violations, [](const json& v) {
            return v.value("directive", "") == "frame-src"
                && v.value("blocked", "").starts_with("http://example.invalid");
        })) << violations.dump();
        // The top frame still talks to the shell.
        EXPECT_EQ(report["echo"], json::parse(R"({"echoed":{"from":"top"}})"));
    });
    ASSERT_TRUE(in_time);
    // Neither frame's attempt reached the core, in whatever way it was blocked.
    EXPECT_FALSE(core->find("from-subframe"));
    EXPECT_FALSE(core->find("from-subframe-via-parent"));
    // Every message the core received came from the top frame's URI.
    for (const auto& message : core->messages())
        EXPECT_EQ(message.page_uri, "app://localhost/frames") << message.body.dump();
    auto served = core->served();
    // The frame did load, so its "TypeError" comes from the missing channel and not from a frame
    // that never loaded.
    EXPECT_NE(std::ranges::find(served, "/child.html"), served.end()) << "the sandboxed frame never loaded";
}

TEST_F(GtkWindows, DestroyedOrClosedWindowsAreReportedOnceAndTheirLabelsFreed)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        WindowSpec spec { "main", "", "Bravik Print Helper", 320, 240, false, true };
        ASSERT_TRUE(driver.create_window(spec));
        ASSERT_TRUE(driver.eventually([&] { return core->find("report").has_value(); }, 15000ms));
        EXPECT_EQ(core->find("report")->page_uri, "app://localhost/");

        // A second window under a label that is in use is refused: on_main ran, so the outer
        // optional is set, but the result inside holds no value.
        auto taken = driver.on_main([&] { return backend->create_window(spec); });
        ASSERT_TRUE(taken);
        EXPECT_FALSE(taken->has_value());
        // On a live window all three calls must succeed, and their chained result comes back as
        // optional(true).
        EXPECT_EQ(driver.on_main([&] {
            return backend->unminimize_window("main").has_value() && backend->show_window("main").has_value()
                && backend->focus_window("main").has_value();
        }),
            std::optional(true));

        ASSERT_EQ(driver.on_main([&] { return backend->destroy_window("main").has_value(); }), std::optional(true));
        // Checked without waiting: the destruction is already reported by the time the call on the
        // main thread returns.
        EXPECT_EQ(core->destroyed(), std::vector<std::string> { "main" });
        EXPECT_TRUE(driver.eventually([&] { return windows_titled("Bravik Print Helper").empty(); }));
        // After destruction, each of the four calls fails on the label.
        EXPECT_EQ(driver.on_main([&] {
            return !backend->destroy_window("main") && !backend->focus_window("main") && !backend->show_window("main")
                && !backend->unminimize_window("main");
        }),
            std::optional(true));
        // The result is not checked. The final count of two "main" entries shows this call adds no
        // destruction report.
        driver.on_main([&] { backend->evaluate_script("main", "1"); });

        // The label is free again; this time the user closes the window.
        ASSERT_TRUE(driver.create_window(spec));
        // Waits until exactly one X window with this title exists before closing it through the
        // window system.
        ASSERT_TRUE(driver.eventually([&] { return windows_titled("Bravik Print Helper").size() == 1; }, 10000ms));
        for (auto window : windows_titled("Bravik Print Helper"))
            EXPECT_TRUE(test_support::request_x_window_close(window));
        // The close request from outside must produce the second destruction report.
        EXPECT_TRUE(driver.wait_until([&] { return core->destroyed().size() == 2; }));
        // With no window left the host ends, and is reaped.
        EXPECT_TRUE(driver.eventually([] { return hosts().empty(); }, PROCESS_END_LIMIT));
    });
    ASSERT_TRUE(in_time);
    // One report per window: one for the destroy call and one for the close, with no duplicates.
    EXPECT_EQ(core->destroyed(), (std::vector<std::string> { "main", "main" }));
}

TEST_F(GtkWindows, AHostThatDiesTakesItsWindowsAndTheNextWindowStartsANewOne)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        // Both windows are created first; running.size() == 1 below shows they share a single
        // host.
        for (const char* label : { "one", "two" }) {
            WindowSpec spec { label, "", label, 320, 240, false, true };
            ASSERT_TRUE(driver.create_window(spec));
        }
        auto reports = [&] {
            auto all = core->messages();
            return std::ranges::count_if(all, [](const Message& m) { return m.body.value("cmd", "") == "report"; });
        };
        ASSERT_TRUE(driver.eventually([&] { return reports() == 2; }, 15000ms)) << "the pages never reported";
        auto running = hosts();
        ASSERT_EQ(running.size(), 1u);
        // Cleared so the error check below sees only records written after the kill.
        platform::log::clear_captured_records();

        // Announced to the driver before the kill. In the next test the same loss, unannounced,
        // makes a wait fail.
        driver.expect_host_loss();
        ASSERT_EQ(::kill(running[0], SIGKILL), 0);
        // Both windows are reported. The order is not fixed, so the list is sorted before
        // comparing.
        ASSERT_TRUE(driver.wait_until([&] { return core->destroyed().size() == 2; }, PROCESS_END_LIMIT));
        auto destroyed = core->destroyed();
        std::ranges::sort(destroyed);
        EXPECT_EQ(destroyed, (std::vector<std::string> { "one", "two" }));
        // The dead host's labels no longer accept calls.
        EXPECT_EQ(driver.on_main([&] { return !backend->focus_window("one") && !backend->destroy_window("two"); }),
            std::optional(true));
        auto records = platform::log::captured_records();
        EXPECT_TRUE(std::ranges::any_of(records, [](const auto& r) {
            return r.level == platform::log::Level::Error && r.message.find("ended unexpectedly") != std::string::npos;
        }));
        // Reaped, not left as a zombie.
        EXPECT_TRUE(driver.eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(running[0])); }));

        // The next window starts a new host; its page talks to the shell again, under a label the dead host had.
        WindowSpec again { "one", "", "again", 320, 240, false, true };
        // "one" was a label of the dead host and is accepted again.
        ASSERT_TRUE(driver.create_window(again));
        ASSERT_TRUE(driver.eventually([&] { return reports() == 3; }, 15000ms)) << "the new host's page never reported";
        auto now = hosts();
        ASSERT_EQ(now.size(), 1u);
        // A different pid shows a new host was started rather than the old one reused.
        EXPECT_NE(now[0], running[0]);
        // Starting the new host reports nothing more for the two windows already reported.
        EXPECT_EQ(core->destroyed().size(), 2u) << "a window was reported destroyed twice";
        ASSERT_EQ(driver.on_main([&] { return backend->destroy_window("one").has_value(); }), std::optional(true));
    });
    ASSERT_TRUE(in_time);
    // The third report comes from destroying "one" in the new host.
    EXPECT_EQ(core->destroyed().size(), 3u);
    // The echo in each of the three reports, both from the first host and from the new one, went
    // through a working channel.
    for (const auto& message : core->messages()) {
        if (message.body.value("cmd", "") == "report") {
            EXPECT_EQ(message.body["payload"]["echo"], json::parse(R"({"resolved":{"echoed":{"x":1,"s":"\u00e9"}}})"))
                << message.label;
        }
    }
}

TEST_F(GtkWindows, AWaitGivesUpAtOnceWhenTheHostIsLostAndSaysHowItEnded)
{
    bool in_time = drive(
        *backend,
        [&](Driver& driver) {
            WindowSpec spec { "main", "", "main", 320, 240, false, true };
            ASSERT_TRUE(driver.create_window(spec));
            ASSERT_TRUE(driver.eventually([&] { return core->find("report").has_value(); }, 15000ms));
            auto running = hosts();
            ASSERT_EQ(running.size(), 1u);

            // As a sanitizer's abort would end it. A wait that sat out its bound would outlast the drive's own limit.
            ASSERT_EQ(::kill(running[0], SIGABRT), 0);
            bool held = true;
            // The 600 s bound exceeds the drive's 120 s limit, so `in_time` being true proves the
            // wait gave up as soon as the loss was seen. The nonfatal failure must carry the given
            // message.
            EXPECT_NONFATAL_FAILURE(held = driver.eventually([] { return false; }, 600s),
                fmt::format("The web-view host was lost during the test: The web-view host (pid {0}) ended "
                            "unexpectedly: ",
                    running[0]));
            EXPECT_FALSE(held);
            // lost_host() names the pid and how the host ended; SIGABRT appears by its number.
            auto lost = lost_host();
            ASSERT_TRUE(lost);
            EXPECT_EQ(lost->ending,
                fmt::format("The lost web-view host (pid {}) ended: killed by signal {}", running[0], SIGABRT));
            // A later wait gives up at once too, without a second report.
            EXPECT_FALSE(driver.eventually([] { return false; }, 600s));
        },
        120s);
    ASSERT_TRUE(in_time);
}

// Runs in the death test's child: a tray, then a window, with the host `host`.
[[noreturn]] void ask_for_a_window_with_host(const std::filesystem::path& dir, const std::filesystem::path& host)
{
    auto made = make_gtk_backend({ "bph-unusable-host", dir, host });
    if (!made)
        std::exit(2);
    // Status items need no host.
    TraySpec tray { "main-tray", Image { 1, 1, { 0, 0, 0, 0 } }, IconIsTemplate::No, Menu {} };
    if (!(*made)->create_tray(tray))
        std::exit(3);
    (void)(*made)->create_window({ "main", "", "t", 100, 100, false, true });
    std::exit(0);
}

TEST(GtkWindowHost, AnUnusableHostIsFatalOnlyWhenAWindowIsAskedFor)
{
    // The "threadsafe" style runs each death test in a freshly started copy of the test binary
    // instead of only forking the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    // Four unusable hosts are tried in turn: a missing file, a file that is not executable, a
    // program that exits at once, and a host that speaks another protocol.
    EXPECT_EXIT(ask_for_a_window_with_host(dir.path(), dir.path() / "no-such-host"), ::testing::ExitedWithCode(101),
        "Cannot start the web-view host .*no-such-host: No such file or directory");
    auto not_executable = dir.path() / "not-executable";
    // A file written through std::ofstream gets no execute permission, so starting it fails with
    // "Permission denied".
    std::ofstream(not_executable) << "not a program";
    EXPECT_EXIT(ask_for_a_window_with_host(dir.path(), not_executable), ::testing::ExitedWithCode(101),
        "Cannot start the web-view host .*not-executable: Permission denied");
    // /bin/false exits with status 1 before sending its hello, which closes the connection.
    EXPECT_EXIT(ask_for_a_window_with_host(dir.path(), "/bin/false"), ::testing::ExitedWithCode(101),
        "Cannot start the web-view host /bin/false: it ended before its hello \\(the peer closed the connection; exit "
        "status 1\\)");
    // The fake host answers with a protocol number different from this build's.
    EXPECT_EXIT(ask_for_a_window_with_host(dir.path(), BPH_FAKE_WEBVIEW_HOST_PATH), ::testing::ExitedWithCode(101),
        "Cannot start the web-view host .*bph_fake_webview_host: it speaks protocol [0-9]+, this build [0-9]+ \\(a "
        "host of another build\\?\\)");
}

TEST_F(GtkWindows, BadSpecsAreRefusedAndTheDefaultIconIsInstalled)
{
    bool in_time = drive(*backend, [&](Driver& driver) {
        struct Case {
            const char* what;
            WindowSpec spec;
        };
        // Each case is refused: on_main runs, but the result holds no value. The NaN case shows
        // the sizes are floating point and are checked for being numbers.
        std::vector<Case> cases {
            { "empty label", { "", "", "t", 100, 100, false, true } },
            { "zero width", { "a", "", "t", 0, 100, false, true } },
            { "negative height", { "b", "", "t", 100, -5, false, true } },
            { "not a number", { "c", "", "t", std::nan(""), 100, false, true } },
        };
        for (const auto& c : cases) {
            auto result = driver.on_main([&] { return backend->create_window(c.spec); });
            ASSERT_TRUE(result) << c.what;
            EXPECT_FALSE(result->has_value()) << c.what;
        }

        // 2 by 1 pixels with four bytes each, which accounts for the eight bytes.
        Image icon { 2, 1, { 255, 0, 0, 255, 0, 0, 255, 128 } };
        auto sizes = driver.on_main([&] {
            backend->set_default_window_icon(icon);
            // A broken image is refused and keeps the icon that is set.
            backend->set_default_window_icon(Image { 3, 3, { 1, 2, 3 } });
            // The list is a copy whose pixbufs are not referenced, so only the list itself is
            // freed at 522.
            GList* icons = gtk_window_get_default_icon_list();
            std::vector<std::pair<int, int>> result;
            for (GList* it = icons; it; it = it->next)
                result.emplace_back(
                    gdk_pixbuf_get_width(GDK_PIXBUF(it->data)), gdk_pixbuf_get_height(GDK_PIXBUF(it->data)));
            g_list_free(icons);
            return result;
        });
        // Exactly one default icon, of the first image's size.
        EXPECT_EQ(sizes, std::optional(std::vector<std::pair<int, int>> { { 2, 1 } }));

        // The host's windows carry it too, and the application's name, as the desktop groups them.
        WindowSpec spec { "iconic", "", "Iconic", 200, 100, false, true };
        ASSERT_TRUE(driver.create_window(spec));
        ASSERT_TRUE(driver.eventually([&] { return windows_titled("Iconic").size() == 1; }, 10000ms));
        // The host draws its windows with the same 2 by 1 icon, as read from the X window.
        EXPECT_EQ(test_support::x_window_icon_sizes(windows_titled("Iconic")[0]),
            (std::vector<std::pair<long, long>> { { 2, 1 } }));
        // The host's window carries this process's program name as its instance name.
        EXPECT_EQ(test_support::x_window_instance_name(windows_titled("Iconic")[0]), g_get_prgname());
        ASSERT_EQ(driver.on_main([&] { return backend->destroy_window("iconic").has_value(); }), std::optional(true));
    });
    ASSERT_TRUE(in_time);
    // Only the window destroyed in this test is reported.
    EXPECT_EQ(core->destroyed(), std::vector<std::string> { "iconic" });
}

TEST(GtkRoutes, RoutesMapToTheAppOrigin)
{
    // An empty route and "/" both map to the root, and a route without a leading slash gets one.
    EXPECT_EQ(app_uri_for_route(""), "app://localhost/");
    EXPECT_EQ(app_uri_for_route("/"), "app://localhost/");
    EXPECT_EQ(app_uri_for_route("/failed-auto-login"), "app://localhost/failed-auto-login");
    EXPECT_EQ(app_uri_for_route("update"), "app://localhost/update");

    struct Case {
        std::string_view uri;
        bool app;
    };
    // Accepted only with the exact scheme and host, with or without a path, query or fragment. A
    // longer host, a port, user info, another scheme, about:blank and the empty string are all
    // rejected.
    for (auto [uri, app] : std::vector<Case> { { "app://localhost", true }, { "app://localhost/", true },
             { "app://localhost/x?y#z", true }, { "app://localhost.evil/", false }, { "app://localhost:8080/", false },
             { "app://user@localhost/", false }, { "http://localhost/", false }, { "about:blank", false },
             { "", false } })
        EXPECT_EQ(is_app_uri(uri), app) << uri;
}
