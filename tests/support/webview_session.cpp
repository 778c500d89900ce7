// Model: see webview_session.hpp. The recorder and the stand-in commands run on the main thread; the script thread
// reads what they stored under the session's mutex and waits on its condition variable, never longer than asked.
#include "tests/support/webview_session.hpp"

#include "config/application_context.hpp"
#include "platform/assets/embedded_assets.hpp"
#include "platform/assets/serve.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace test_support::webview {

namespace shell = platform::shell;
using nlohmann::json;

// The answers are keyed by command name. The dispatcher in SessionRunner::run declines any command
// that is absent from the session's table.
std::map<std::string, Answer> default_answers()
{
    return {
        { "get_auth_state", Answer::resolve({ { "loggedIn", true }, { "isInitialLogin", false } }) },
        { "maybe_handle_first_login", Answer::resolve(nullptr) },
        { "login", Answer::resolve("Success") },
        { "logout", Answer::resolve(nullptr) },
        { "get_login_url", Answer::resolve("https://login.bravik.test/device?code=4242") },
        { "start_update", Answer::resolve(nullptr) },
        { "get_current_client_settings",
            Answer::resolve({ { "derozOzazeApiUrl", "http://127.0.0.1:5002/api" },
                { "authenticationApiUri", "http://127.0.0.1:5001/auth" }, { "updateEndpointUri", nullptr } }) },
        // On success the real ones restart the application and never answer.
        { "set_current_client_settings", Answer::hold() },
        { "reset_current_client_settings", Answer::hold() },
    };
}

// The label in each spec is what calls, probes and waits filter on.
shell::WindowSpec main_window_spec()
{
    return { "main", "", "Bravik Print Helper", 800, 680, false, true };
}

shell::WindowSpec update_window_spec()
{
    return { "update", "/update", "Update Bravik Print Helper", 720, 360, false, true };
}

shell::WindowSpec development_menu_window_spec()
{
    return { "development_menu", "/development-menu", "Bravik Print Helper Developer Menu", 800, 500, false, true };
}

shell::WindowSpec log_in_window_spec()
{
    return { "log_in", "/failed-auto-login", "Bravik Print Helper Log in", 800, 600, false, true };
}

// ---- The recorder on the backend boundary -----------------------------------------------------------------------

class SessionRunner;

namespace {

// These are the command names that the recorder's own page scripts send. calls() hides them, and
// the dispatcher resolves them without consulting the answer table.
constexpr std::string_view REPORT = "report";
constexpr std::string_view UNHANDLED_REJECTION = "unhandled-rejection";

// Installed with a page's first call, so it is in place before any answer reaches the page.
constexpr std::string_view REJECTION_WATCH = R"(if (!window.__bphRejectionWatch) {
  window.__bphRejectionWatch = true;
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason;
    const text = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : JSON.stringify(reason);
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd: "unhandled-rejection", payload: { reason: String(text) } }));
  });
})";

// Passes everything to the GTK backend; records page messages and their answers on the way.
class RecordingBackend final : public shell::Backend {
public:
    // SessionRunner::run supplies record and record_answer, which write into the PageSession.
    // after_create and before_call come from the options and may be empty.
    RecordingBackend(std::unique_ptr<shell::gtk::GtkBackend> inner, std::function<std::size_t(ChannelCall)> record,
        std::function<void(std::size_t, bool, const std::string&)> record_answer,
        std::function<void(const shell::WindowSpec&, Clock::time_point)> after_create,
        std::function<std::optional<std::string>(const ChannelCall&)> before_call)
        : m_inner(std::move(inner))
        , m_record(std::move(record))
        , m_record_answer(std::move(record_answer))
        , m_after_create(std::move(after_create))
        , m_before_call(std::move(before_call))
    {
    }

    void set_callbacks(shell::BackendCallbacks callbacks) override
    {
        // Only a present on_page_message is wrapped; the other callbacks reach the inner backend
        // unchanged.
        if (auto inner = std::move(callbacks.on_page_message)) {
            callbacks.on_page_message = [this, inner](const std::string& label, const std::string& uri,
                                            const std::string& text, shell::PageReply reply) {
                // The parse does not throw. Malformed text gives a discarded value, and the call
                // is still recorded with an empty cmd and payload.
                auto message = json::parse(text, nullptr, false);
                ChannelCall call;
                call.label = label;
                call.page_uri = uri;
                call.at = Clock::now();
                if (message.is_object()) {
                    call.cmd = message.value("cmd", "");
                    call.payload = message.value("payload", json());
                }
                // The watch is injected before every ordinary call, and its guard flag turns
                // repeats into no-ops. It is skipped for the two messages the recorder's own
                // scripts send.
                if (call.cmd != REPORT && call.cmd != UNHANDLED_REJECTION)
                    m_inner->evaluate_script(label, std::string(REJECTION_WATCH));
                std::optional<std::string> script;
                // A before_call hook may return a script, which runs in the page before the
                // message reaches the inner handler.
                if (m_before_call)
                    script = m_before_call(call);
                if (script)
                    m_inner->evaluate_script(label, *script);
                // The index is captured so the later, asynchronous answer lands on this exact
                // entry even after more calls are recorded.
                auto index = m_record(std::move(call));
                auto record_answer = m_record_answer;
                // The reply is wrapped so the answer is recorded before the page receives it.
                inner(
                    label, uri, text, [record_answer, index, reply = std::move(reply)](bool ok, std::string json_text) {
                        record_answer(index, ok, json_text);
                        reply(ok, std::move(json_text));
                    });
            };
        }
        m_inner->set_callbacks(std::move(callbacks));
    }
    void run(std::function<void()> on_ready) override { m_inner->run(std::move(on_ready)); }
    void quit() override { m_inner->quit(); }
    bool post(std::function<void()> task) override { return m_inner->post(std::move(task)); }
    bool is_main_thread() const override { return m_inner->is_main_thread(); }
    void set_activation_policy(shell::ActivationPolicy policy) override { m_inner->set_activation_policy(policy); }
    void set_default_window_icon(const shell::Image& icon) override { m_inner->set_default_window_icon(icon); }
    std::expected<void, std::string> validate_menu_item(const shell::MenuItem& item) override
    {
        return m_inner->validate_menu_item(item);
    }
    std::expected<void, std::string> create_tray(const shell::TraySpec& spec) override
    {
        return m_inner->create_tray(spec);
    }
    std::expected<void, std::string> set_tray_menu(const std::string& id, const shell::Menu& menu) override
    {
        return m_inner->set_tray_menu(id, menu);
    }
    std::expected<void, std::string> set_tray_icon(
        const std::string& id, const shell::Image& icon, shell::IconIsTemplate t) override
    {
        return m_inner->set_tray_icon(id, icon, t);
    }
    std::expected<void, std::string> create_window(const shell::WindowSpec& spec) override
    {
        // The time is taken before creation, so after_create measures from the request. The hook
        // runs only when creation succeeded.
        auto created = Clock::now();
        auto result = m_inner->create_window(spec);
        if (result && m_after_create)
            m_after_create(spec, created);
        return result;
    }
    std::expected<void, std::string> unminimize_window(const std::string& label) override
    {
        return m_inner->unminimize_window(label);
    }
    std::expected<void, std::string> show_window(const std::string& label) override
    {
        return m_inner->show_window(label);
    }
    std::expected<void, std::string> focus_window(const std::string& label) override
    {
        return m_inner->focus_window(label);
    }
    std::expected<void, std::string> destroy_window(const std::string& label) override
    {
        return m_inner->destroy_window(label);
    }
    void evaluate_script(const std::string& label, const std::string& script) override
    {
        m_inner->evaluate_script(label, script);
    }

    [[nodiscard]] shell::gtk::GtkBackend& inner() { return *m_inner; }

private:
    std::unique_ptr<shell::gtk::GtkBackend> m_inner;
    std::function<std::size_t(ChannelCall)> m_record;
    std::function<void(std::size_t, bool, const std::string&)> m_record_answer;
    std::function<void(const shell::WindowSpec&, Clock::time_point)> m_after_create;
    std::function<std::optional<std::string>(const ChannelCall&)> m_before_call;
};

std::string js_literal(const std::string& text)
{
    // A JSON string literal is also a valid JavaScript string literal, with quotes and control
    // characters escaped. Invalid UTF-8 is replaced instead of throwing.
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A private directory removed at the end of the session.
struct RuntimeDir {
    std::filesystem::path path;
    RuntimeDir()
    {
        // mkdtemp fills in the X's in place and creates the directory. On failure path stays
        // empty, and the destructor then skips removal.
        std::string pattern = (std::filesystem::temp_directory_path() / "bph-webview-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path = pattern;
    }
    ~RuntimeDir()
    {
        // The error_code overload keeps a failed removal from throwing in a destructor.
        std::error_code error;
        if (!path.empty())
            std::filesystem::remove_all(path, error);
    }
};

}

// ---- Session ----------------------------------------------------------------------------------------------------

std::size_t PageSession::record_call(ChannelCall call)
{
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    m_changed.notify_all();
    // Entries are only ever appended, so the returned index stays valid for record_answer.
    return m_calls.size() - 1;
}

void PageSession::record_answer(std::size_t index, bool ok, const std::string& json_text)
{
    std::lock_guard lock(m_mutex);
    if (index >= m_calls.size())
        return;
    auto& call = m_calls[index];
    call.answered = true;
    call.ok = ok;
    // An unparsable answer is stored as a discarded json value instead of throwing.
    call.answer = json::parse(json_text, nullptr, false);
    m_changed.notify_all();
}

void PageSession::record_report(const json& payload)
{
    // Reports without an unsigned integer tag are dropped. A later report with the same tag
    // overwrites the earlier one.
    if (!payload.is_object() || !payload.contains("tag") || !payload["tag"].is_number_unsigned())
        return;
    std::lock_guard lock(m_mutex);
    m_reports[payload["tag"].get<std::uint64_t>()] = payload;
    m_changed.notify_all();
}

Answer PageSession::answer_for(const std::string& cmd) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_answers.find(cmd);
    // A command with no answer set is rejected with a message that names it.
    return found == m_answers.end() ? Answer::reject(fmt::format("no answer set for {}", cmd)) : found->second;
}

void PageSession::set_answer(const std::string& cmd, Answer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers[cmd] = std::move(answer);
}

std::expected<void, std::string> PageSession::open(shell::WindowSpec spec)
{
    // Only success or the error text reaches the caller.
    auto window = shell::build_webview_window(m_app, std::move(spec));
    if (!window)
        return std::unexpected(window.error());
    return {};
}

std::uint64_t PageSession::reserve_tag()
{
    std::lock_guard lock(m_mutex);
    // Tags increase by one per probe, so overlapping probes wait on distinct report slots.
    return m_next_tag++;
}

std::optional<json> PageSession::wait_for_report(std::uint64_t tag, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The predicate is also checked before any sleep, so a report that is already present returns
    // at once. Taking the report out keeps the map from growing.
    if (!m_changed.wait_for(lock, limit, [&] { return m_reports.contains(tag); }))
        return std::nullopt;
    auto report = std::move(m_reports[tag]);
    m_reports.erase(tag);
    return report;
}

std::optional<std::expected<json, std::string>> PageSession::probe(
    const std::string& label, const std::string& expression, std::chrono::milliseconds limit)
{
    auto tag = reserve_tag();
    // The expression is inserted verbatim under await, so it may yield a promise. A throw or
    // rejection is reported as an error string instead of a value. Braces are doubled for fmt.
    auto script = fmt::format(R"((async () => {{
  let report;
  try {{
    report = {{ tag: {0}, value: await ({1}) }};
  }} catch (error) {{
    report = {{ tag: {0}, error: String(error && error.message ? error.message : error) }};
  }}
  window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({{ cmd: "report", payload: report }}));
}})();)",
        tag, expression);
    auto* gtk = m_gtk;
    // The script is evaluated on the main thread. If posting fails, the probe returns nullopt
    // without waiting.
    if (!shell::run_on_main(m_app, [gtk, label, script] { gtk->evaluate_script(label, script); }))
        return std::nullopt;
    auto report = wait_for_report(tag, limit);
    if (!report)
        return std::nullopt;
    // The outer nullopt means no report arrived in time, and an inner unexpected carries the
    // page's error. Otherwise the value is returned; it becomes null when the page produced
    // undefined, because JSON.stringify drops that field.
    if (report->contains("error"))
        return std::unexpected(
            (*report)["error"].is_string() ? (*report)["error"].get<std::string>() : (*report)["error"].dump());
    return report->value("value", json());
}

PageSession::TextWait PageSession::wait_for_text(
    const std::string& label, const std::string& needle, std::chrono::milliseconds limit)
{
    TextWait wait;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each probe gets the time left, capped at 2000 ms. For example, with a 5000 ms limit the
        // first probe waits up to 2000 ms, and one started with 700 ms left waits 700 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto text = probe(
            label, "document.body ? document.body.innerText : ''", std::min<std::chrono::milliseconds>(left, 2000ms));
        // All three must hold: a report arrived, it carried no error, and its value is a string.
        if (text && *text && (*text)->is_string()) {
            wait.text = (*text)->get<std::string>();
            if (wait.text.find(needle) != std::string::npos) {
                wait.found = true;
                return wait;
            }
        }
        // wait.text keeps the last text read, so a failed wait still shows what the page held.
        std::this_thread::sleep_for(40ms);
    }
    return wait;
}

bool PageSession::click(const std::string& label, const std::string& text)
{
    // Descendants follow their ancestors in document order, so the last match is the innermost element. The click
    // comes after the report, which would be lost if the click closed the window first.
    auto expression = fmt::format(R"((() => {{
  const matches = [...document.body.querySelectorAll("*")].filter((e) => e.textContent.trim() === {});
  const target = matches[matches.length - 1];
  if (!target) return false;
  setTimeout(() => target.dispatchEvent(new MouseEvent("click", {{ bubbles: true, cancelable: true, view: window }})), 0);
  return true;
}})())",
        js_literal(text));
    auto result = probe(label, expression);
    // The result is true only when the page returned literal true. A timeout, a page error, or
    // false all give false.
    return result && *result && **result == true;
}

bool PageSession::type_into(const std::string& label, const std::string& placeholder, const std::string& value)
{
    // The prototype's setter, so the page's own bookkeeping of the field sees a change.
    auto expression = fmt::format(R"((() => {{
  const input = [...document.querySelectorAll("input")].find((i) => i.placeholder === {});
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, {});
  input.dispatchEvent(new Event("input", {{ bubbles: true }}));
  return true;
}})())",
        js_literal(placeholder), js_literal(value));
    auto result = probe(label, expression);
    return result && *result && **result == true;
}

std::vector<ChannelCall> PageSession::calls(const std::string& label) const
{
    std::lock_guard lock(m_mutex);
    std::vector<ChannelCall> out;
    // An empty label selects every window.
    for (auto const& call : m_calls)
        if (call.cmd != REPORT && call.cmd != UNHANDLED_REJECTION && (label.empty() || call.label == label))
            out.push_back(call);
    return out;
}

std::vector<std::string> PageSession::unhandled_rejections(const std::string& label) const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    // A payload that is not an object is returned as its JSON text.
    for (auto const& call : m_calls)
        if (call.cmd == UNHANDLED_REJECTION && (label.empty() || call.label == label))
            out.push_back(call.payload.is_object() ? call.payload.value("reason", "") : call.payload.dump());
    return out;
}

std::vector<ChannelCall> PageSession::calls_of(const std::string& label, const std::string& cmd) const
{
    auto all = calls(label);
    // This filters a copy taken under the lock; report and rejection entries are already excluded.
    std::erase_if(all, [&](auto const& call) { return call.cmd != cmd; });
    return all;
}

bool PageSession::wait_for_calls(
    const std::string& label, const std::string& cmd, std::size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    // The count is redone on each wakeup. Here the label must match exactly, so unlike calls() an
    // empty label is not a wildcard.
    return m_changed.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (auto const& call : m_calls)
            if (call.label == label && call.cmd == cmd)
                ++seen;
        return seen >= count;
    });
}

void PageSession::emit(const std::string& event, const json& payload)
{
    shell::emit_event_to_all_windows(m_app, event, payload);
}

std::vector<ServedAsset> PageSession::served() const
{
    std::lock_guard lock(m_mutex);
    return m_served;
}

void PageSession::record_served(ServedAsset asset)
{
    std::lock_guard lock(m_mutex);
    m_served.push_back(std::move(asset));
}

// ---- Running ----------------------------------------------------------------------------------------------------

class SessionRunner {
public:
    static SessionResult run(SessionOptions options, const std::function<void(PageSession&)>& script)
    {
        PageSession session;
        // The test's answers replace the whole table. The updater's answer is then added under its
        // plugin command name.
        session.m_answers = std::move(options.answers);
        session.m_answers["plugin:updater|check"] = std::move(options.update_check);

        RuntimeDir runtime;
        // Unless the options name a directory, the private temporary one is used, and it lives
        // until run returns.
        auto runtime_parent = options.runtime_parent.empty() ? runtime.path : options.runtime_parent;
        auto made = shell::gtk::make_gtk_backend({ "bph-webview-pages", runtime_parent, BPH_WEBVIEW_HOST_PATH });
        if (!made)
            return { std::unexpected(made.error()), false };
        // This raw pointer is kept for probes before ownership moves into the RecordingBackend. It
        // is cleared before run returns.
        session.m_gtk = made->get();
        // The lambdas capture session by reference; session outlives run_application, which owns
        // the backend.
        auto backend = std::make_unique<RecordingBackend>(
            std::move(*made), [&session](ChannelCall call) { return session.record_call(std::move(call)); },
            [&session](std::size_t index, bool ok, const std::string& text) { session.record_answer(index, ok, text); },
            options.after_create_window, options.before_page_call);

        // The application's table and permission rows, as `main` hands them to the shell.
        auto context = bravik_print_helper::config::build_application_context(
            options.assets ? std::move(*options.assets) : platform::assets::embedded_asset_table());
        shell::ShellConfig config;
        config.identifier = context.config.identifier;
        config.product_name = context.config.product_name;
        config.version = options.version;
        config.authority = context.authority;
        config.default_window_icon = context.default_window_icon;
        auto assets = std::make_shared<platform::assets::EmbeddedAssetTable>(std::move(context.assets));
        // Every request is recorded with its path, status, content type, body size and time,
        // whatever the outcome.
        config.serve_asset = [assets, &session](std::string_view path) {
            auto answer = platform::assets::serve_embedded_asset(*assets, path);
            session.record_served(
                { std::string(path), answer.status, answer.content_type, answer.body.size(), Clock::now() });
            return shell::AssetResponse { answer.status, std::move(answer.content_type), std::move(answer.body) };
        };

        // Held commands stay unanswered in this vector until run clears it after the main loop
        // ends.
        std::mutex held_mutex;
        std::vector<shell::PageCommand> held;
        auto builder = shell::create_app_builder();
        builder.set_command_dispatcher([&](const shell::AppHandle&, shell::PageCommand command) {
            // The recorder's own messages are resolved with null. Only report payloads are stored
            // here, since the page-message wrapper already recorded the rejections.
            if (command.name() == REPORT || command.name() == UNHANDLED_REJECTION) {
                if (auto const* payload = std::get_if<json>(&command.payload()); payload && command.name() == REPORT)
                    session.record_report(*payload);
                shell::resolve_command(std::move(command), nullptr);
                return true;
            }
            {
                // Checking presence first lets an absent command be declined, which makes the
                // dispatcher return false. answer_for then takes the lock again.
                std::lock_guard lock(session.m_mutex);
                if (!session.m_answers.contains(command.name())) {
                    shell::decline_command(std::move(command));
                    return false;
                }
            }
            auto answer = session.answer_for(command.name());
            switch (answer.kind) {
            case Answer::Kind::Resolve:
                shell::resolve_command(std::move(command), answer.value);
                break;
            case Answer::Kind::Reject:
                shell::reject_command(std::move(command), answer.value);
                break;
            // Hold keeps the command without any reply.
            case Answer::Kind::Hold: {
                std::lock_guard lock(held_mutex);
                held.push_back(std::move(command));
                break;
            }
            }
            return true;
        });

        // Any answer kind other than Reject resolves with that answer's value.
        shell::Plugin updater = shell::define_plugin("updater");
        updater.commands.emplace_back(
            "plugin:updater|check", [&session](const shell::AppHandle&, shell::PageCommand command) {
                auto answer = session.answer_for("plugin:updater|check");
                if (answer.kind == Answer::Kind::Reject)
                    shell::reject_command(std::move(command), answer.value);
                else
                    shell::resolve_command(std::move(command), answer.value);
            });
        builder.register_plugin(std::move(updater));

        // Stands in for the process service: a real restart would start this test binary again.
        shell::Plugin process = shell::define_plugin("process");
        process.commands.emplace_back(
            "plugin:process|restart", [](const shell::AppHandle&, shell::PageCommand command) {
                shell::resolve_command(std::move(command), nullptr);
            });
        builder.register_plugin(std::move(process));

        // The GLib timeout reads these fields on the main loop. fired records that the time limit
        // ended the session, with exit code 124.
        struct Watchdog {
            shell::AppHandle app;
            guint source = 0;
            bool fired = false;
        } watchdog;
        std::thread worker;
        std::atomic<bool> finished = false;
        auto limit = options.limit;
        builder.register_plugin(
            shell::define_plugin("test-session", {}, [&](const shell::AppHandle& app, shell::RunEvent& event) {
                // Every other run event installs the watchdog and starts the script thread.
                if (std::holds_alternative<shell::ExitRequested>(event)) {
                    // Closing the last window must not end the session; only an exit with a code does.
                    if (!std::get<shell::ExitRequested>(event).code)
                        shell::prevent_exit(event);
                    return;
                }
                session.m_app = app;
                watchdog.app = app;
                // The limit counts from this run event. When it elapses, the application exits
                // with code 124, and source is zeroed so it is not removed a second time.
                watchdog.source = g_timeout_add(
                    guint(std::chrono::milliseconds(limit).count()),
                    [](gpointer data) -> gboolean {
                        auto* dog = static_cast<Watchdog*>(data);
                        dog->fired = true;
                        dog->source = 0;
                        shell::exit_application(dog->app, 124);
                        return G_SOURCE_REMOVE;
                    },
                    &watchdog);
                // The script runs off the main thread, so it reaches the page only through probe
                // and the waiting methods. finished is set before exit code 0 is requested.
                worker = std::thread([&session, &script, &finished, app] {
                    script(session);
                    finished = true;
                    shell::exit_application(app, 0);
                });
            }));

        auto exit = shell::run_application(std::move(builder), std::move(config), std::move(backend));
        // The source is removed only if it has not fired, because its callback zeroes source when
        // it runs.
        if (watchdog.source != 0)
            g_source_remove(watchdog.source);
        // The worker is joined after the main loop ends. If the watchdog ended the loop, the join
        // waits for the script to return.
        if (worker.joinable())
            worker.join();
        {
            std::lock_guard lock(held_mutex);
            held.clear();
        }
        // Clearing these handles leaves nothing in the session referring to the application after
        // run returns.
        watchdog.app = {};
        session.m_app = {};
        session.m_gtk = nullptr;
        // Success requires that the script finished and the watchdog did not fire; the exit result
        // is returned either way.
        return { std::move(exit), finished && !watchdog.fired };
    }
};

SessionResult run_page_session(SessionOptions options, const std::function<void(PageSession&)>& script)
{
    return SessionRunner::run(std::move(options), script);
}

}
