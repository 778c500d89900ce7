// The page channel and the web process in the real web view (in the web-view host): calls too large for the channel
// settle at once, and a page whose web process ends is loaded again, within a bound, then replaced by an error text.
#include "driver.hpp"

#include "platform/log/capture.hpp"
#include "tests/support/process_tree.hpp"
#include "tests/support/x_windows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <unistd.h>
#include <vector>

using namespace platform::shell;
using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;
using nlohmann::json;

namespace {

// Every load of the page says so; `ipc` resolves with the shell's {ok, value | error}.
constexpr std::string_view PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><script>
window.ipc = (message) =>
  window.webkit.messageHandlers.ipc.postMessage(typeof message === "string" ? message : JSON.stringify(message));
window.ipc({ cmd: "loaded" });
</script></head><body>page</body></html>)";

// Records the JSON calls of the page and answers them; a call that is not JSON never reaches it in these tests.
class PageCore {
public:
    explicit PageCore(GtkBackend& backend)
    {
        BackendCallbacks callbacks;
        callbacks.serve_asset = [](const std::string&) {
            return AssetResponse { 200, "text/html", std::vector<std::uint8_t>(PAGE.begin(), PAGE.end()) };
        };
        callbacks.on_page_message
            = [this](const std::string&, const std::string&, const std::string& text, PageReply reply) {
                  auto message = json::parse(text, nullptr, false);
                  auto cmd = message.is_object() ? message.value("cmd", "") : "(not JSON)";
                  {
                      std::lock_guard lock(m_mutex);
                      m_calls.emplace_back(cmd, message.is_object() ? message.value("payload", json()) : json());
                  }
                  if (cmd == "echo")
                      reply(true, message["payload"].dump());
                  else if (cmd == "huge-answer")
                      reply(true, json(std::string((std::size_t(65) << 20), 'a')).dump());
                  else
                      reply(true, "null");
              };
        callbacks.on_window_destroyed = [this](const std::string& label) {
            std::lock_guard lock(m_mutex);
            m_destroyed.push_back(label);
        };
        backend.set_callbacks(std::move(callbacks));
    }

    std::size_t count(const std::string& cmd)
    {
        std::lock_guard lock(m_mutex);
        return std::size_t(std::ranges::count(m_calls, cmd, &std::pair<std::string, json>::first));
    }
    // The payload of the report tagged `tag`, once the page sent it.
    std::optional<json> report(const std::string& tag)
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [cmd, payload] : m_calls)
            if (cmd == "report" && payload.value("tag", "") == tag)
                return payload["reply"];
        return std::nullopt;
    }
    std::vector<std::string> destroyed()
    {
        std::lock_guard lock(m_mutex);
        return m_destroyed;
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<std::string, json>> m_calls;
    std::vector<std::string> m_destroyed;
};

// A script for the page: makes the call `call` (a JavaScript expression of the message) and reports the reply.
std::string call_and_report(const std::string& call, const std::string& tag)
{
    return fmt::format(
        R"(window.ipc({}).then((reply) => window.ipc({{ cmd: "report", payload: {{ tag: "{}", reply }} }}),
  (error) => window.ipc({{ cmd: "report", payload: {{ tag: "{}", reply: {{ thrown: String(error) }} }} }}));)",
        call, tag, tag);
}

// The WebKit web processes of the web-view host below this process.
std::vector<pid_t> web_processes()
{
    std::vector<pid_t> found;
    for (pid_t pid : test_support::process_tree(getpid()))
        if (test_support::process_name(pid).starts_with("WebKitWebProces"))
            found.push_back(pid);
    return found;
}

bool logged_error(const std::string& message)
{
    auto records = platform::log::captured_records();
    return std::ranges::any_of(
        records, [&](const auto& r) { return r.level == platform::log::Level::Error && r.message == message; });
}

class WebProcess : public BackendTest<PageCore> {
protected:
    WebProcess() : BackendTest("bph-web-process-test") { }
};

}

TEST_F(WebProcess, CallsTooLargeForTheChannelAreRejectedAtOnceAndTheNextCallWorks)
{
    bool in_time = drive(
        *backend,
        [&](Driver& driver) {
            WindowSpec spec { "main", "", "Web process test", 320, 240, false, true };
            ASSERT_TRUE(driver.create_window(spec));
            ASSERT_TRUE(driver.eventually([&] { return core->count("loaded") == 1; }, 60000ms))
                << "the page never loaded";

            // 70 MB of call: over the channel's cap on the way to the application.
            driver.on_main(
                [&] { backend->evaluate_script("main", call_and_report(R"("x".repeat(70 * 1024 * 1024))", "big")); });
            ASSERT_TRUE(driver.eventually([&] { return core->report("big").has_value(); }, 60000ms))
                << "the big call never settled";
            auto big = *core->report("big");
            EXPECT_EQ(big.value("ok", true), false) << big.dump();
            EXPECT_TRUE(big.value("error", "").starts_with("The call could not be sent to the application: "))
                << big.dump();
            EXPECT_NE(big.value("error", "").find("over the limit"), std::string::npos) << big.dump();

            // 65 MiB of answer: over the cap on the way back.
            driver.on_main(
                [&] { backend->evaluate_script("main", call_and_report(R"({ cmd: "huge-answer" })", "huge")); });
            ASSERT_TRUE(driver.eventually([&] { return core->report("huge").has_value(); }, 60000ms))
                << "the huge answer never came";
            auto huge = *core->report("huge");
            EXPECT_EQ(huge.value("ok", true), false);
            EXPECT_TRUE(huge.value("error", "").starts_with("The answer could not be sent to the page: "))
                << huge.dump();

            driver.on_main(
                [&] { backend->evaluate_script("main", call_and_report(R"({ cmd: "echo", payload: [2] })", "next")); });
            ASSERT_TRUE(driver.eventually([&] { return core->report("next").has_value(); }, 60000ms));
            EXPECT_EQ(*core->report("next"), json::parse(R"({"ok":true,"value":[2]})"));
        },
        // Tens of megabytes copied in a loaded machine: generous, only a call that never settles fails.
        180s);
    ASSERT_TRUE(in_time);
}

TEST_F(WebProcess, APageWhoseWebProcessEndsIsLoadedAgainUntilItKeepsEndingThenAnErrorTextShows)
{
    bool in_time = drive(
        *backend,
        [&](Driver& driver) {
            WindowSpec spec { "main", "", "Web process test", 320, 240, false, true };
            ASSERT_TRUE(driver.create_window(spec));
            ASSERT_TRUE(driver.eventually([&] { return core->count("loaded") == 1; }, 15000ms))
                << "the page never loaded";

            std::vector<pid_t> killed;
            for (int reload = 1; reload <= 3; ++reload) {
                SCOPED_TRACE(reload);
                auto running = web_processes();
                ASSERT_EQ(running.size(), 1u);
                ASSERT_EQ(::kill(running[0], SIGKILL), 0);
                killed.push_back(running[0]);
                ASSERT_TRUE(driver.eventually(
                    [&] { return core->count("loaded") == std::size_t(reload) + 1; }, PROCESS_END_LIMIT))
                    << "the page was not loaded again";
                EXPECT_TRUE(logged_error("The web process of window 'main' crashed; loading its page again"));
                auto now = web_processes();
                ASSERT_EQ(now.size(), 1u);
                EXPECT_EQ(std::ranges::count(killed, now[0]), 0) << "the page runs in a new process";

                auto tag = fmt::format("after-{}", reload);
                driver.on_main([&] {
                    backend->evaluate_script("main", call_and_report(R"({ cmd: "echo", payload: "alive" })", tag));
                });
                ASSERT_TRUE(driver.eventually([&] { return core->report(tag).has_value(); }, 15000ms))
                    << "the reloaded page does not answer";
                EXPECT_EQ(*core->report(tag), json::parse(R"({"ok":true,"value":"alive"})"));
            }

            // A fourth end within the minute: the window stays, with a plain text in place of the page.
            auto running = web_processes();
            ASSERT_EQ(running.size(), 1u);
            ASSERT_EQ(::kill(running[0], SIGKILL), 0);
            ASSERT_TRUE(driver.eventually(
                [&] {
                    return logged_error(
                        "The web process of window 'main' crashed again, 4 times within 60 s after loading "
                        "its page again; the window shows an error text instead");
                },
                PROCESS_END_LIMIT))
                << "the page was loaded again without bound";
            EXPECT_EQ(test_support::x_windows_titled("Web process test", getpid()).size(), 1u);
            EXPECT_TRUE(core->destroyed().empty());
        },
        180s);
    ASSERT_TRUE(in_time);
}
