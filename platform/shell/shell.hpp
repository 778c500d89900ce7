// The application shell: builder, plugins, managed state, the main-thread queue, run events, tray, menus, windows,
// page commands and events, per-user directories, exit and restart.
//
// Model: one `AppCore` per running application, owned by shared `AppHandle`s (cheap copies, usable from any
// thread). The core's bookkeeping is guarded by one mutex that is never held while calling out (backend, plugins,
// listeners, commands). Window, tray and menu operations run on the main thread: called elsewhere they are queued;
// creating windows and menu items and replacing the tray menu or icon wait for the result (`run_on_main_sync`, inline
// on the main thread), the other window requests do not.
#pragma once

#include "platform/shell/backend.hpp"
#include "platform/shell/types.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace platform::shell {

class AppCore;
class AppBuilder;

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) { }
    [[nodiscard]] AppCore& core() const { return *m_core; }
    [[nodiscard]] explicit operator bool() const { return m_core != nullptr; }

private:
    std::shared_ptr<AppCore> m_core;
};

[[nodiscard]] AppHandle clone_app_handle(const AppHandle& app);

// ---- Run events -------------------------------------------------------------------------------------------------

struct ExitRequested {
    std::optional<int> code;
    bool prevented = false;
};
struct Ready { };
using RunEvent = std::variant<Ready, ExitRequested>;

// Refuses an exit request; a no-op for every other event.
void prevent_exit(RunEvent& event);

// ---- Page commands ----------------------------------------------------------------------------------------------

using CommandPayload = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// One call of a page. Answered exactly once: resolve, reject, or (own commands only) declined unanswered.
class PageCommand {
public:
    PageCommand(std::string name, CommandPayload payload, std::string window_label, PageReply reply);
    PageCommand(PageCommand&&) noexcept = default;
    PageCommand& operator=(PageCommand&&) noexcept = default;
    PageCommand(const PageCommand&) = delete;
    PageCommand& operator=(const PageCommand&) = delete;
    ~PageCommand();

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] const CommandPayload& payload() const { return m_payload; }
    [[nodiscard]] const std::string& window_label() const { return m_window_label; }

private:
    friend void resolve_command(PageCommand&&, const nlohmann::json&);
    friend void resolve_command_with_json_text(PageCommand&&, std::string);
    friend void reject_command(PageCommand&&, const nlohmann::json&);
    friend void decline_command(PageCommand&&);
    friend class AppCore;
    void answer(bool ok, const nlohmann::json& value);

    std::string m_name;
    CommandPayload m_payload;
    std::string m_window_label;
    std::shared_ptr<struct ReplySlot> m_reply;
};

void resolve_command(PageCommand&& command, const nlohmann::json& value);
// For answers whose key order matters: `json_text` must be one valid JSON value.
void resolve_command_with_json_text(PageCommand&& command, std::string json_text);
void reject_command(PageCommand&& command, const nlohmann::json& value);
// Releases the command unanswered; the shell then answers it.
void decline_command(PageCommand&& command);

// Optional text argument: absent (member missing, null, or payload not an object), present, or an error text for a
// member of another JSON type or a raw-bytes payload.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_command_argument(
    const PageCommand& command, std::string_view key);

// ---- Permissions ------------------------------------------------------------------------------------------------

// Answers whether a window may call a "plugin:" command from an origin.
class CapabilityAuthority {
public:
    struct Row {
        std::string command;
        std::string window_pattern; // glob, e.g. "*"
        bool local_only = true;
    };
    explicit CapabilityAuthority(std::vector<Row> rows) : m_rows(std::move(rows)) { }
    [[nodiscard]] bool allows(std::string_view command, std::string_view window_label, bool origin_is_local) const;
    [[nodiscard]] const std::vector<Row>& rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
};

[[nodiscard]] CapabilityAuthority create_capability_authority(std::vector<CapabilityAuthority::Row> rows);
// fnmatch-style glob; invalid patterns are reported.
[[nodiscard]] std::expected<std::string, std::string> compile_glob_pattern(std::string pattern);

// ---- Builder and plugins ----------------------------------------------------------------------------------------

using CommandHandler = std::function<void(const AppHandle&, PageCommand)>;

struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    std::function<void(const AppHandle&, RunEvent&)> on_event;
    // Shell commands this plugin answers, by full name ("plugin:process|restart").
    std::vector<std::pair<std::string, CommandHandler>> commands;
};

[[nodiscard]] Plugin define_plugin(std::string name,
    std::function<std::expected<void, std::string>(const AppHandle&)> setup = {},
    std::function<void(const AppHandle&, RunEvent&)> on_event = {});

enum class WindowEventKind { Destroyed };
struct WindowEvent {
    WindowEventKind kind;
};

// What the shell takes from the application's configuration record.
struct ShellConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    CapabilityAuthority authority { {} };
    Image default_window_icon;
    std::function<AssetResponse(std::string_view path)> serve_asset;
    // When set, a restart calls this instead of starting a new copy of the executable (tests).
    std::function<void()> spawn_replacement;
};

// The requests to end that the system sends a desktop application: SIGTERM, SIGINT and SIGHUP.
enum class TerminationSignal { Terminate, Interrupt, HangUp };
[[nodiscard]] std::string_view termination_signal_name(TerminationSignal signal);

using CommandDispatcher = std::function<bool(const AppHandle&, PageCommand)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using WindowEventListener = std::function<void(const AppHandle&, const std::string& label, const WindowEvent&)>;
using TerminationSignalHandler = std::function<void(const AppHandle&, TerminationSignal)>;

class AppBuilder {
public:
    AppBuilder& register_plugin(Plugin plugin);
    template<typename T>
    AppBuilder& register_managed_state(std::shared_ptr<T> state)
    {
        m_state.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state)));
        return *this;
    }
    AppBuilder& add_window_event_listener(WindowEventListener listener);
    AppBuilder& set_command_dispatcher(CommandDispatcher dispatcher);
    AppBuilder& set_setup_hook(SetupHook hook);
    // Runs before the process image is replaced by a restart (the single-instance guard releases its channel here).
    AppBuilder& on_before_restart(std::function<void()> hook);
    // From the start of the run: the first SIGTERM, SIGINT or SIGHUP calls `handler` once, on the main thread; any
    // later one ends the process at once, by that signal. Without a handler the three keep their default action. A
    // SIGINT or SIGHUP that the process inherited as ignored (nohup) stays ignored.
    AppBuilder& on_termination_signal(TerminationSignalHandler handler);

private:
    friend class AppCore;
    friend std::expected<int, std::string> run_application(AppBuilder, ShellConfig, std::unique_ptr<Backend>);
    std::vector<Plugin> m_plugins;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> m_state;
    std::vector<WindowEventListener> m_window_listeners;
    CommandDispatcher m_dispatcher;
    SetupHook m_setup;
    std::vector<std::function<void()>> m_before_restart;
    TerminationSignalHandler m_termination_signal;
};

[[nodiscard]] AppBuilder create_app_builder();

// Runs the plugin setups in order, then the loop; `Ready` reaches the plugins, then the setup hook runs. Returns the
// exit code once the loop ends, or an error when a plugin setup or the setup hook failed (nothing later ran).
[[nodiscard]] std::expected<int, std::string> run_application(
    AppBuilder builder, ShellConfig config, std::unique_ptr<Backend> backend);

// ---- Managed state ----------------------------------------------------------------------------------------------

[[nodiscard]] std::shared_ptr<void> get_managed_state_untyped(const AppHandle& app, std::type_index type);
template<typename T>
[[nodiscard]] std::shared_ptr<T> get_managed_state(const AppHandle& app)
{
    return std::static_pointer_cast<T>(get_managed_state_untyped(app, std::type_index(typeid(T))));
}

// ---- Main thread ------------------------------------------------------------------------------------------------

// Fire and forget; false when the loop has ended.
bool run_on_main(const AppHandle& app, std::function<void()> task);
// Waits for the result; inline on the main thread. Fails when the loop has ended.
[[nodiscard]] std::expected<void, std::string> run_on_main_sync(const AppHandle& app, std::function<void()> task);
[[nodiscard]] bool is_main_thread(const AppHandle& app);

// ---- Exit and restart -------------------------------------------------------------------------------------------

void exit_application(const AppHandle& app, int code);
void restart_application(const AppHandle& app);

// ---- Directories ------------------------------------------------------------------------------------------------

[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_config_dir(const AppHandle& app);
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_log_dir(const AppHandle& app);
// The same rules without an application, for tools and tests.
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir_for(std::string_view identifier);
[[nodiscard]] std::expected<std::filesystem::path, std::string> app_log_dir_for(std::string_view identifier);

[[nodiscard]] const ShellConfig& shell_config(const AppHandle& app);

// ---- Activation policy ------------------------------------------------------------------------------------------

// Queued to the main thread; false when it could not be handed over.
bool set_activation_policy(const AppHandle& app, ActivationPolicy policy);
[[nodiscard]] ActivationPolicy activation_policy(const AppHandle& app);

// ---- Tray and menus ---------------------------------------------------------------------------------------------

[[nodiscard]] std::expected<Image, std::string> decode_icon_bytes(std::span<const std::uint8_t> png_bytes);

[[nodiscard]] std::expected<MenuItem, std::string> create_menu_item(
    const AppHandle& app, std::string id, std::string text, bool enabled);
[[nodiscard]] std::expected<MenuItem, std::string> create_check_menu_item(
    const AppHandle& app, std::string id, std::string text, bool enabled, bool checked);
[[nodiscard]] std::expected<MenuItem, std::string> create_menu_separator(const AppHandle& app);
[[nodiscard]] std::expected<Menu, std::string> build_menu(const AppHandle& app, std::vector<MenuItem> items);

using MenuEventHandler = std::function<void(const AppHandle&, const std::string& item_id)>;

class Tray {
public:
    Tray(AppHandle app, std::string id) : m_app(std::move(app)), m_id(std::move(id)) { }
    [[nodiscard]] const std::string& id() const { return m_id; }
    [[nodiscard]] const AppHandle& app() const { return m_app; }

private:
    AppHandle m_app;
    std::string m_id;
};

[[nodiscard]] std::expected<Tray, std::string> create_tray(
    const AppHandle& app, TraySpec spec, MenuEventHandler on_menu_event);
[[nodiscard]] std::optional<Tray> find_tray(const AppHandle& app, std::string_view id);
[[nodiscard]] std::expected<void, std::string> set_tray_menu(const Tray& tray, Menu menu);
// A replaced icon is drawn as a plain image.
[[nodiscard]] std::expected<void, std::string> set_icon_of_tray(const Tray& tray, Image icon);

// ---- Windows ----------------------------------------------------------------------------------------------------

class Window {
public:
    Window(AppHandle app, std::string label) : m_app(std::move(app)), m_label(std::move(label)) { }
    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] const AppHandle& app() const { return m_app; }

private:
    AppHandle m_app;
    std::string m_label;
};

// Waits for the main thread; refuses a label already in use.
[[nodiscard]] std::expected<Window, std::string> build_webview_window(const AppHandle& app, WindowSpec spec);
[[nodiscard]] std::optional<Window> find_webview_window(const AppHandle& app, std::string_view label);
[[nodiscard]] std::vector<Window> list_webview_windows(const AppHandle& app);
// Queued without waiting; an error means the request could not be handed over.
std::expected<void, std::string> unminimize_window(const Window& window);
std::expected<void, std::string> show_window(const Window& window);
std::expected<void, std::string> focus_window(const Window& window);
std::expected<void, std::string> destroy_window(const Window& window);

// ---- Events -----------------------------------------------------------------------------------------------------

using EventListener = std::function<void(const nlohmann::json& payload)>;

// In-process listener; returns its id.
std::uint64_t listen_event(const AppHandle& app, std::string event, EventListener listener);
void unlisten_event(const AppHandle& app, std::uint64_t id);
// Delivers to every page listener and every in-process listener, in the order they subscribed.
void emit_event_to_all_windows(const AppHandle& app, std::string_view event, const nlohmann::json& payload);

// ---- Page channel -----------------------------------------------------------------------------------------------

inline constexpr std::string_view APP_ORIGIN = "app://localhost";
[[nodiscard]] bool is_app_origin(std::string_view page_uri);

}

namespace platform::shell {

// The process exit/restart service offered to the pages ("plugin:process|restart").
void register_process_service(AppBuilder& builder);

}
