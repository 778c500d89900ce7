// The platform-neutral shell core: builder, run, plugins, main-thread queue, exit/restart, tray, windows, events.
// See core.hpp for ownership and threading.
#include "platform/shell/core.hpp"
#include "platform/shell/termination_signals.hpp"

#include "platform/base64/base64.hpp"
#include "platform/executable/executable.hpp"
#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <fnmatch.h>
#include <future>
#include <spawn.h>
#include <unistd.h>

// Passed to posix_spawn in restart so the replacement process inherits this process's environment.
extern char** environ;

namespace platform::shell {

namespace {

constexpr log::Target LOG { "platform::shell" };

// Yields null for a bytes payload or a JSON payload that is not an object, so callers need only
// one check.
const nlohmann::json* payload_object(const PageCommand& command)
{
    auto const* json = std::get_if<nlohmann::json>(&command.payload());
    return json && json->is_object() ? json : nullptr;
}

// An empty result stands for a missing key, a non-string value or a non-object payload, so
// handlers that treat "" as absent also refuse an explicit empty string.
std::string string_member(const PageCommand& command, const char* key)
{
    if (auto const* object = payload_object(command); object && object->contains(key) && (*object)[key].is_string())
        return (*object)[key].get<std::string>();
    return {};
}

}

// The JSON text is inlined as a JavaScript object literal; replace turns invalid UTF-8 into U+FFFD
// instead of throwing. Example: event "ping", id 3, payload null gives window.dispatchEvent(new
// CustomEvent("app-event",{detail:{"event":"ping","id":3,"payload":null}}));
std::string page_event_script(std::string_view event, std::uint64_t id, const nlohmann::json& payload)
{
    nlohmann::json detail { { "event", event }, { "id", id }, { "payload", payload } };
    return fmt::format("window.dispatchEvent(new CustomEvent(\"app-event\",{{detail:{}}}));",
        detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

AppHandle clone_app_handle(const AppHandle& app)
{
    return app;
}

// Only an ExitRequested event carries the flag; request_exit reads it after every plugin hook has
// seen the event.
void prevent_exit(RunEvent& event)
{
    if (auto* exit = std::get_if<ExitRequested>(&event))
        exit->prevented = true;
}

// ---- Builder ----------------------------------------------------------------------------------------------------

AppBuilder create_app_builder()
{
    return AppBuilder {};
}

// Each setter returns the builder for chaining; plugins and before-restart hooks accumulate, while
// the dispatcher, setup hook and signal handler are replaced by a later call.
AppBuilder& AppBuilder::register_plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::add_window_event_listener(WindowEventListener listener)
{
    m_window_listeners.push_back(std::move(listener));
    return *this;
}

AppBuilder& AppBuilder::set_command_dispatcher(CommandDispatcher dispatcher)
{
    m_dispatcher = std::move(dispatcher);
    return *this;
}

AppBuilder& AppBuilder::set_setup_hook(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::on_before_restart(std::function<void()> hook)
{
    m_before_restart.push_back(std::move(hook));
    return *this;
}

AppBuilder& AppBuilder::on_termination_signal(TerminationSignalHandler handler)
{
    m_termination_signal = std::move(handler);
    return *this;
}

Plugin define_plugin(std::string name, std::function<std::expected<void, std::string>(const AppHandle&)> setup,
    std::function<void(const AppHandle&, RunEvent&)> on_event)
{
    // The plugin starts with no commands; callers such as register_process_service append to them
    // afterwards.
    return Plugin { std::move(name), std::move(setup), std::move(on_event), {} };
}

// ---- Core -------------------------------------------------------------------------------------------------------

AppCore::AppCore(AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend)
    : m_builder(std::move(builder))
    , m_config(std::move(config))
    , m_backend(std::move(backend))
    , m_main_thread(std::this_thread::get_id())
{
    // Resolved once here; restart spawns this path, and an empty path makes restart only log and
    // exit.
    m_executable = platform::executable::running_executable().value_or(std::filesystem::path());
}

std::expected<int, std::string> run_application(
    AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend)
{
    if (!backend)
        return std::unexpected(std::string("no windowing backend"));
    auto core = std::make_shared<AppCore>(std::move(builder), std::move(config), std::move(backend));
    // run returns only after the backend loop has ended or a plugin setup has failed.
    auto result = core->run();
    // Break the cycle between the core and the callbacks it handed to the backend.
    core->backend().set_callbacks({});
    return result;
}

std::expected<int, std::string> AppCore::run()
{
    // Callbacks go in first so backend events during the rest of run reach the core; each holds
    // only a weak pointer to it.
    install_callbacks();
    m_backend->set_default_window_icon(m_config.default_window_icon);

    // Built-in commands first; plugins may add their own.
    auto self = this;
    // Built-in handlers capture the raw core pointer and run only when route_command looks them up
    // in this core's table.
    m_commands["plugin:app|version"] = [self](const AppHandle&, PageCommand command) {
        resolve_command(std::move(command), self->m_config.version);
    };
    m_commands["plugin:event|listen"] = [self](const AppHandle&, PageCommand command) {
        auto event = string_member(command, "event");
        if (event.empty())
            return reject_command(std::move(command), "missing event name");
        std::uint64_t id;
        {
            std::lock_guard lock(self->m_mutex);
            // One counter under the mutex gives each listen a distinct id across all windows; the
            // listener is bound to the calling window's label.
            id = self->m_next_listener_id++;
            self->m_listeners.push_back({ id, event, command.window_label(), {} });
        }
        resolve_command(std::move(command), id);
    };
    m_commands["plugin:event|unlisten"] = [self](const AppHandle&, PageCommand command) {
        auto const* object = payload_object(command);
        // eventId must be an unsigned JSON number, so a negative, fractional or string id is
        // refused.
        if (!object || !object->contains("eventId") || !(*object)["eventId"].is_number_unsigned())
            return reject_command(std::move(command), "missing eventId");
        auto id = (*object)["eventId"].get<std::uint64_t>();
        {
            std::lock_guard lock(self->m_mutex);
            // Only a listener registered by the calling window is removed, so one page cannot drop
            // another window's listener; an unknown id still resolves with null.
            std::erase_if(self->m_listeners,
                [&](auto const& l) { return l.id == id && l.window_label == command.window_label(); });
        }
        resolve_command(std::move(command), nullptr);
    };
    m_commands["plugin:event|emit"] = [](const AppHandle& app, PageCommand command) {
        auto event = string_member(command, "event");
        if (event.empty())
            return reject_command(std::move(command), "missing event name");
        // Non-null here: a non-empty event name could only be read from an object payload.
        auto const* object = payload_object(command);
        emit_event_to_all_windows(app, event, object->value("payload", nlohmann::json()));
        resolve_command(std::move(command), nullptr);
    };
    m_commands["plugin:event|emit_to"] = [self](const AppHandle&, PageCommand command) {
        auto event = string_member(command, "event");
        auto target = string_member(command, "target");
        if (event.empty() || target.empty())
            return reject_command(std::move(command), "missing event name or target");
        // Dereferencing is sound for the same reason: a non-empty event and target imply an object
        // payload.
        auto payload = payload_object(command)->value("payload", nlohmann::json());
        std::vector<std::pair<std::string, std::uint64_t>> pages;
        {
            std::lock_guard lock(self->m_mutex);
            // Matches are copied under the lock and scripts run after it is released, so no
            // backend call happens while m_mutex is held. Two listeners with ids 4 and 7 for
            // "ping" on the target window give two scripts, each carrying its own id.
            for (auto const& l : self->m_listeners)
                if (l.event == event && l.window_label == target)
                    pages.emplace_back(l.window_label, l.id);
        }
        for (auto const& [label, id] : pages)
            self->m_backend->evaluate_script(label, page_event_script(event, id, payload));
        resolve_command(std::move(command), nullptr);
    };
    m_commands["plugin:window|close"] = [](const AppHandle& app, PageCommand command) {
        // A page may name only its own window; an empty label means the caller's window.
        auto label = string_member(command, "label");
        if (!label.empty() && label != command.window_label())
            return reject_command(std::move(command),
                fmt::format("window `{}` may not close window `{}`", command.window_label(), label));
        Window window(app, command.window_label());
        // The command is answered before destroy_window runs, and any failure of the destroy is
        // ignored.
        resolve_command(std::move(command), nullptr);
        (void)destroy_window(window);
    };
    m_commands["plugin:window|set_focus"] = [](const AppHandle& app, PageCommand command) {
        auto label = string_member(command, "label");
        if (!label.empty() && label != command.window_label())
            return reject_command(std::move(command),
                fmt::format("window `{}` may not focus window `{}`", command.window_label(), label));
        (void)focus_window(Window(app, command.window_label()));
        // A focus failure is ignored; the page always gets null.
        resolve_command(std::move(command), nullptr);
    };
    // Assignment into the map lets a plugin command replace a built-in or an earlier plugin's
    // command of the same name.
    for (auto& plugin : m_builder.m_plugins)
        for (auto& [name, handler] : plugin.commands)
            m_commands[name] = handler;

    // Caught from before the first setup: a signal during start-up is handled once the loop runs.
    std::unique_ptr<TerminationSignalWatch> signal_watch;
    // The handler is posted to the loop; AppCore::post refuses once m_loop_ended is set, so a
    // signal after an exit was accepted is dropped, and the weak pointers make a signal after the
    // core is gone do nothing.
    if (m_builder.m_termination_signal) {
        std::weak_ptr<AppCore> weak = weak_from_this();
        auto watch
            = TerminationSignalWatch::start([weak, handler = m_builder.m_termination_signal](TerminationSignal signal) {
                  if (auto core = weak.lock())
                      (void)core->post([weak, handler, signal] {
                          if (auto live = weak.lock())
                              log::guarded(LOG, "termination signal handler", [&] { handler(live->handle(), signal); });
                      });
              });
        // A watch that cannot start is logged and the app runs on without it.
        if (watch)
            signal_watch = std::move(*watch);
        else
            LOG.error("SIGTERM, SIGINT and SIGHUP keep their default action: {}", watch.error());
    }

    // Plugin setups run in registration order before the loop; the first failure or exception
    // returns at once and the backend loop never starts. signal_watch lives until run returns.
    auto app = handle();
    for (auto& plugin : m_builder.m_plugins) {
        if (!plugin.setup)
            continue;
        std::expected<void, std::string> result;
        try {
            result = plugin.setup(app);
        } catch (std::exception const& e) {
            result = std::unexpected(std::string(e.what()));
        }
        if (!result)
            return std::unexpected(fmt::format("failed to setup plugin `{}`: {}", plugin.name, result.error()));
    }

    // Inside the loop Ready reaches plugins before the setup hook runs; a failed hook records its
    // error, refuses further posts and quits the loop.
    m_backend->run([this, app] {
        RunEvent ready = Ready {};
        dispatch_run_event(ready);
        if (!m_builder.m_setup)
            return;
        std::expected<void, std::string> result;
        try {
            result = m_builder.m_setup(app);
        } catch (std::exception const& e) {
            result = std::unexpected(std::string(e.what()));
        }
        if (!result) {
            m_setup_error = result.error();
            m_loop_ended = true;
            m_backend->quit();
        }
    });
    // Set after the loop returns so later posts from other threads are refused instead of queued
    // to a dead loop.
    m_loop_ended = true;
    // A setup error outranks any exit code; with no exit requested the result is 0.
    if (m_setup_error)
        return std::unexpected(fmt::format("Failed to setup app: {}", *m_setup_error));
    return m_exit_code.value_or(0);
}

void AppCore::install_callbacks()
{
    // Every callback locks the weak pointer first, so calls after the core is gone do nothing
    // (serve_asset answers 404).
    std::weak_ptr<AppCore> weak = weak_from_this();
    BackendCallbacks callbacks;
    callbacks.on_menu_click = [weak](const std::string& tray_id, const std::string& item_id) {
        auto core = weak.lock();
        if (!core)
            return;
        MenuEventHandler handler;
        {
            std::lock_guard lock(core->m_mutex);
            // The handler is copied under the lock and called after releasing it, so it does not
            // run while m_mutex is held.
            if (auto it = core->m_trays.find(tray_id); it != core->m_trays.end())
                handler = it->second;
        }
        if (handler)
            log::guarded(LOG, "menu handler", [&] { handler(core->handle(), item_id); });
    };
    callbacks.on_window_destroyed = [weak](const std::string& label) {
        if (auto core = weak.lock())
            log::guarded(LOG, "window destroyed handler", [&] { core->on_window_destroyed(label); });
    };
    callbacks.on_page_message
        = [weak](const std::string& label, const std::string& uri, const std::string& text, PageReply reply) {
              auto core = weak.lock();
              if (!core)
                  return;
              log::guarded(LOG, "page command", [&] { core->on_page_message(label, uri, text, std::move(reply)); });
          };
    // No configured serve_asset gives 404; the 500 response is the fallback value handed to
    // log::guarded.
    callbacks.serve_asset = [weak](const std::string& path) -> AssetResponse {
        auto core = weak.lock();
        if (!core || !core->m_config.serve_asset)
            return AssetResponse { 404, "text/plain", {} };
        return log::guarded(
            LOG, [&] { return fmt::format("serving {}", path); }, [&] { return core->m_config.serve_asset(path); },
            AssetResponse { 500, "text/plain", {} });
    };
    m_backend->set_callbacks(std::move(callbacks));
}

void AppCore::dispatch_run_event(RunEvent& event)
{
    auto app = handle();
    // Hooks run in registration order on the same event object, so a change such as prevent_exit
    // made by one plugin is seen by later ones.
    for (auto& plugin : m_builder.m_plugins)
        if (plugin.on_event)
            log::guarded(LOG, "plugin event hook", [&] { plugin.on_event(app, event); });
}

bool AppCore::post(std::function<void()> task)
{
    // Once the loop has ended or an exit was accepted, posting fails without reaching the backend.
    if (m_loop_ended)
        return false;
    return m_backend->post(std::move(task));
}

std::expected<void, std::string> AppCore::run_sync(std::function<void()> task)
{
    // On the main thread the task runs inline, since posting and then waiting would block the loop
    // that must run it; an exception here reaches the caller rather than becoming an error value.
    if (on_main_thread()) {
        task();
        return {};
    }
    // The promise lives in the task: if the loop drops the task unrun, the future reports a broken promise.
    auto promise = std::make_shared<std::promise<void>>();
    auto future = promise->get_future();
    bool posted = post([promise, task = std::move(task)]() mutable {
        try {
            task();
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    // Dropping this reference leaves the queued task as the promise's only owner, so a task the
    // backend discards unrun breaks the promise and future.get throws future_error.
    promise.reset();
    if (!posted)
        return std::unexpected(std::string("the event loop is not running"));
    try {
        future.get();
    } catch (std::future_error const&) {
        return std::unexpected(std::string("the event loop is not running"));
    } catch (std::exception const& e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void AppCore::request_exit(std::optional<int> code)
{
    // If any plugin prevents the exit, nothing changes and the loop keeps running.
    RunEvent event = ExitRequested { code, false };
    dispatch_run_event(event);
    if (std::get<ExitRequested>(event).prevented)
        return;
    // A missing code, as after the last window closes, becomes 0; m_loop_ended is set before quit
    // so no new tasks are accepted.
    m_exit_code = code.value_or(0);
    m_loop_ended = true;
    m_backend->quit();
}

void AppCore::restart()
{
    // Hooks run before either restart path.
    for (auto& hook : m_builder.m_before_restart)
        log::guarded(LOG, "before-restart hook", hook);
    // With spawn_replacement configured, /proc is not read; exit 0 is still requested, and a
    // plugin may still prevent it.
    if (m_config.spawn_replacement) {
        log::guarded(LOG, "replacement spawn", m_config.spawn_replacement);
        request_exit(0);
        return;
    }

    std::vector<std::string> args;
    {
        std::string cmdline;
        // /proc/self/cmdline holds the arguments separated by NUL bytes, read in 4096-byte chunks
        // so any length fits. Example: "app\0--x\0" (8 bytes) splits at 3 and 7 into "app" and
        // "--x", and start then equals 8, so the trailing NUL adds no empty argument; an empty
        // argument between two NULs is kept.
        if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                cmdline.append(buffer, n);
            std::fclose(f);
        }
        std::size_t start = 0;
        while (start < cmdline.size()) {
            auto end = cmdline.find('\0', start);
            if (end == std::string::npos)
                end = cmdline.size();
            args.push_back(cmdline.substr(start, end - start));
            start = end + 1;
        }
    }
    // By its path, not through /proc/self/exe: after an update that names the removed old program.
    auto const& exe = m_executable;
    if (exe.empty() || args.empty()) {
        LOG.error("restart failed: cannot read the running executable");
    } else {
        std::vector<char*> argv;
        // argv points into the strings in args, which outlive posix_spawn; the final nullptr ends
        // the list.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        // The original argv[0] is kept while the program is found by path; posix_spawn returns its
        // error number instead of setting errno, hence strerror(rc).
        int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
        if (rc != 0)
            LOG.error("restart failed: {}", std::strerror(rc));
    }
    // Exit is requested whether or not the spawn succeeded.
    request_exit(0);
}

std::shared_ptr<void> AppCore::managed_state(std::type_index type)
{
    // Linear scan returning the first state registered for the type; null if none was.
    for (auto& [t, state] : m_builder.m_state)
        if (t == type)
            return state;
    return nullptr;
}

bool is_app_origin(std::string_view page_uri)
{
    // The character after the origin must end it, so the origin followed by ".other" is refused,
    // while the bare origin or the origin followed by "/index.html", "?q" or "#x" passes.
    if (!page_uri.starts_with(APP_ORIGIN))
        return false;
    auto rest = page_uri.substr(APP_ORIGIN.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void AppCore::on_page_message(
    const std::string& label, const std::string& page_uri, const std::string& text, PageReply reply)
{
    // Answers may come from any thread; the backend wants them on the main thread.
    std::weak_ptr<AppCore> weak = weak_from_this();
    // A reply arriving after the core is gone is dropped; off the main thread it is posted, and a
    // failed post drops it.
    PageReply safe_reply = [weak, reply = std::move(reply)](bool ok, std::string json) {
        auto core = weak.lock();
        if (!core)
            return;
        if (core->on_main_thread())
            return reply(ok, std::move(json));
        (void)core->post([reply, ok, json = std::move(json)] { reply(ok, json); });
    };
    // The reason is dumped as a JSON string, so the page receives valid JSON text.
    auto refuse = [&](std::string const& why) { safe_reply(false, nlohmann::json(why).dump()); };

    // The origin is checked before parsing, so a page outside the app origin reaches no handler.
    if (!is_app_origin(page_uri))
        return refuse(fmt::format("calls from {} are not allowed", page_uri));
    // Parsing with exceptions off turns invalid text into a discarded value instead of throwing.
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return refuse("malformed command message");
    // With neither "bytes" nor "payload" the payload is an empty object; "bytes" wins when both
    // are present.
    CommandPayload payload = nlohmann::json::object();
    if (message.contains("bytes")) {
        if (!message["bytes"].is_string())
            return refuse("malformed command message");
        // Pages encode with btoa(), which pads; an unpadded text has always been taken too.
        auto bytes = base64::decode_base64(message["bytes"].get<std::string>(), base64::Padding::Optional);
        if (!bytes)
            return refuse("invalid base64 payload");
        payload = std::move(*bytes);
    } else if (message.contains("payload")) {
        payload = message["payload"];
    }
    // The label comes from the backend, not from anything in the message.
    route_command(PageCommand(message["cmd"].get<std::string>(), std::move(payload), label, std::move(safe_reply)));
}

void AppCore::route_command(PageCommand command)
{
    auto app = handle();
    auto name = command.name();
    // origin_is_local is passed as true because on_page_message already refused other origins;
    // commands without the plugin: prefix skip the capability check and go to the app's
    // dispatcher.
    if (name.starts_with("plugin:")) {
        if (!m_config.authority.allows(name, command.window_label(), true))
            return reject_command(
                std::move(command), fmt::format("{} not allowed on window {}", name, command.window_label()));
        auto it = m_commands.find(name);
        if (it == m_commands.end())
            return reject_command(std::move(command), fmt::format("Command {} not found", name));
        return it->second(app, std::move(command));
    }
    // The slot is kept because the command is moved into the dispatcher; a false return, or no
    // dispatcher at all, answers "not found" through it.
    auto slot = command.m_reply;
    bool handled = m_builder.m_dispatcher && m_builder.m_dispatcher(app, std::move(command));
    if (!handled && slot)
        slot->answer(false, fmt::format("Command {} not found", name));
}

void AppCore::on_window_destroyed(const std::string& label)
{
    bool none_left;
    {
        std::lock_guard lock(m_mutex);
        // Removal and the emptiness test share one critical section, so none_left reflects exactly
        // this removal.
        std::erase(m_windows, label);
        std::erase_if(m_listeners, [&](auto const& l) { return l.window_label == label; });
        none_left = m_windows.empty();
    }
    auto app = handle();
    for (auto& listener : m_builder.m_window_listeners)
        log::guarded(
            LOG, "window event listener", [&] { listener(app, label, WindowEvent { WindowEventKind::Destroyed }); });
    // Exit is requested with no code once the last window is destroyed; plugins may prevent it.
    if (none_left)
        request_exit(std::nullopt);
}

// ---- Free functions ---------------------------------------------------------------------------------------------

std::shared_ptr<void> get_managed_state_untyped(const AppHandle& app, std::type_index type)
{
    return app.core().managed_state(type);
}

bool run_on_main(const AppHandle& app, std::function<void()> task)
{
    // False once the loop has ended or an exit was accepted; the task is wrapped in log::guarded.
    return app.core().post([task = std::move(task)] { log::guarded(LOG, "main-thread task", task); });
}

std::expected<void, std::string> run_on_main_sync(const AppHandle& app, std::function<void()> task)
{
    return app.core().run_sync(std::move(task));
}

bool is_main_thread(const AppHandle& app)
{
    return app.core().on_main_thread();
}

void exit_application(const AppHandle& app, int code)
{
    auto& core = app.core();
    // Off the main thread the request is posted, and a failed post is ignored, so a call after the
    // loop ended does nothing.
    if (core.on_main_thread())
        return core.request_exit(code);
    (void)core.post([app, code] { app.core().request_exit(code); });
}

void restart_application(const AppHandle& app)
{
    if (app.core().on_main_thread())
        return app.core().restart();
    (void)app.core().post([app] { app.core().restart(); });
}

const ShellConfig& shell_config(const AppHandle& app)
{
    return app.core().config();
}

bool set_activation_policy(const AppHandle& app, ActivationPolicy policy)
{
    // The policy is recorded and applied together on the main thread, so activation_policy returns
    // the previous value until this task runs; false if the loop no longer accepts tasks.
    return app.core().post([app, policy] {
        {
            std::lock_guard lock(app.core().m_mutex);
            app.core().m_policy = policy;
        }
        app.core().backend().set_activation_policy(policy);
    });
}

ActivationPolicy activation_policy(const AppHandle& app)
{
    std::lock_guard lock(app.core().m_mutex);
    return app.core().m_policy;
}

// ---- Permissions ------------------------------------------------------------------------------------------------

bool CapabilityAuthority::allows(std::string_view command, std::string_view window_label, bool origin_is_local) const
{
    std::string label(window_label);
    // Rows are scanned in order and the first matching row allows; no matching row means denied.
    // fnmatch with flags 0 lets '*' match '/' and a leading '.', so "main-*" allows "main-2" but
    // not "settings".
    for (auto const& row : m_rows) {
        if (row.command != command)
            continue;
        if (row.local_only && !origin_is_local)
            continue;
        if (fnmatch(row.window_pattern.c_str(), label.c_str(), 0) == 0)
            return true;
    }
    return false;
}

CapabilityAuthority create_capability_authority(std::vector<CapabilityAuthority::Row> rows)
{
    return CapabilityAuthority(std::move(rows));
}

std::expected<std::string, std::string> compile_glob_pattern(std::string pattern)
{
    // fnmatch reports a malformed pattern only while matching; an unclosed bracket is the one case to catch.
    auto open = pattern.find('[');
    // Only checks that some ']' follows the first '[': "a[b" is refused, "a[b]" accepted.
    if (open != std::string::npos && pattern.find(']', open + 1) == std::string::npos)
        return std::unexpected(fmt::format("invalid glob pattern `{}`: unclosed character class", pattern));
    return pattern;
}

}

namespace platform::shell {

void register_process_service(AppBuilder& builder)
{
    Plugin plugin = define_plugin("process");
    plugin.commands.emplace_back("plugin:process|restart", [](const AppHandle& app, PageCommand command) {
        // The page is answered before restart, which on the main thread runs the hooks, spawns the
        // replacement and requests exit.
        resolve_command(std::move(command), nullptr);
        restart_application(app);
    });
    builder.register_plugin(std::move(plugin));
}

}
