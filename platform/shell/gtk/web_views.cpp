// The web-view module: windows with web views, the app scheme, the page channel, navigation policy and window
// requests. Built as a shared object of its own and loaded by the GTK backend on first use (webview_module.hpp).
//
// Model: main thread. One `WebViewsImpl` per run of windows: the backend makes it for the first window and destroys
// it after the last, and with it the web context, which answers "app://localhost/..." with the core's `serve_asset`.
// Every window has its own user content manager carrying the label script and the "ipc" handler with reply; the
// handler is reachable from the top frame only (see app_uri.hpp), and the view's default content security policy
// refuses frames of other origins. A page message keeps its WebKit reply in a `ReplyHolder` shared by the copies of
// the `PageReply`; the first call answers, later calls are ignored, and a holder dropped unanswered rejects the call
// so no page promise hangs. WebKit objects are only touched on the main thread: a reply answered or dropped elsewhere
// is posted there. A holder may outlive the windows and the web context; it keeps the WebKit objects it needs.
#include "platform/shell/gtk/app_uri.hpp"
#include "platform/shell/gtk/gobject_ref.hpp"
#include "platform/shell/gtk/log_bridge.hpp"
#include "platform/shell/gtk/webview_module.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };
constexpr const char* CHANNEL = "ipc";
constexpr const char* UNANSWERED_ERROR = R"("The call was dropped without an answer")";
// Pages never embed another origin; frames of the app origin stay possible.
constexpr const char* FRAME_POLICY = "frame-src 'self'";

// One page call's WebKit reply. Answered at most once, on the main thread.
class ReplyHolder {
public:
    ReplyHolder(std::shared_ptr<TaskPoster> poster, WebKitScriptMessageReply* reply, JSCContext* context)
        : m_poster(std::move(poster))
        , m_reply(webkit_script_message_reply_ref(reply))
        , m_context(GObjectRef<JSCContext>::retain(context))
    {
    }
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;

    ~ReplyHolder()
    {
        if (!m_reply)
            return;
        if (m_poster->is_main_thread()) {
            finish(m_reply, m_context.get(), false, UNANSWERED_ERROR);
            return;
        }
        // Hand the WebKit objects to the main thread; after the loop has ended nobody may touch them, so they leak.
        auto* reply = std::exchange(m_reply, nullptr);
        auto* context = m_context.get();
        g_object_ref(context);
        bool queued = m_poster->post([reply, context] {
            finish(reply, context, false, UNANSWERED_ERROR);
            g_object_unref(context);
        });
        if (!queued)
            LOG.warn("A page call was dropped off the main thread after the loop ended; its reply is abandoned");
    }

    void answer(const std::shared_ptr<ReplyHolder>& self, bool ok, std::string json_text)
    {
        if (!m_poster->is_main_thread()) {
            bool queued = m_poster->post(
                [self, ok, text = std::move(json_text)]() mutable { self->answer(self, ok, std::move(text)); });
            if (!queued)
                LOG.warn("A page call was answered after the loop ended; the answer is dropped");
            return;
        }
        auto* reply = std::exchange(m_reply, nullptr);
        if (!reply) {
            LOG.debug("A page call was answered twice; the later answer is ignored");
            return;
        }
        finish(reply, m_context.get(), ok, json_text);
    }

private:
    // Answers and releases `reply`.
    static void finish(
        WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json_text) noexcept
    {
        // Every answer resolves the page's promise with {"ok": true, "value": v} or {"ok": false, "error": e}; the
        // page-side invoke turns the second into a rejection with e.
        std::string wrapped = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json_text + "}";
        JSCValue* value = jsc_value_new_from_json(context, wrapped.c_str());
        if (!value || jsc_context_get_exception(context)) {
            if (value)
                g_object_unref(value);
            jsc_context_clear_exception(context);
            LOG.error("A page call's answer is not JSON: {}", json_text);
            value = jsc_value_new_from_json(context, R"({"ok":false,"error":"The answer was not valid JSON"})");
        }
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
    }

    std::shared_ptr<TaskPoster> m_poster;
    WebKitScriptMessageReply* m_reply;
    GObjectRef<JSCContext> m_context;
};

class WebViewsImpl;

struct WindowEntry {
    WebViewsImpl* owner = nullptr;
    std::string label;
    GObjectRef<GtkWidget> window;
    WebKitWebView* view = nullptr; // owned by `window`
    GObjectRef<WebKitUserContentManager> content;
    gulong destroy_handler = 0;
    gulong message_handler = 0;

    WindowEntry() = default;
    WindowEntry(const WindowEntry&) = delete;
    WindowEntry& operator=(const WindowEntry&) = delete;
    // Disconnects the handlers; does not destroy the window.
    ~WindowEntry()
    {
        if (content) {
            if (message_handler != 0)
                g_signal_handler_disconnect(content.get(), message_handler);
            webkit_user_content_manager_unregister_script_message_handler_in_world(
                content.get(), CHANNEL, CHANNEL_WORLD);
        }
        if (window && destroy_handler != 0)
            g_signal_handler_disconnect(window.get(), destroy_handler);
    }
};

class WebViewsImpl final : public WebViews {
public:
    explicit WebViewsImpl(WebViewHost& host) : m_host(host) { }
    ~WebViewsImpl() override;

    [[nodiscard]] std::expected<void, std::string> create_window(const WindowSpec& spec) override;
    [[nodiscard]] std::expected<void, std::string> unminimize_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> show_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> focus_window(const std::string& label) override;
    [[nodiscard]] std::expected<void, std::string> destroy_window(const std::string& label) override;
    void evaluate_script(const std::string& label, const std::string& script) override;
    [[nodiscard]] std::size_t window_count() const override { return m_windows.size(); }

    // Signal entry points.
    void window_destroyed(WindowEntry* entry);
    void page_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply);
    void answer_asset_request(WebKitURISchemeRequest* request);

private:
    [[nodiscard]] WebKitWebContext* web_context();
    [[nodiscard]] WindowEntry* find_window(const std::string& label) const;
    [[nodiscard]] std::expected<void, std::string> with_window(const std::string& label, void (*act)(GtkWindow*));

    WebViewHost& m_host;
    GObjectRef<WebKitWebContext> m_web_context;
    std::map<std::string, std::unique_ptr<WindowEntry>> m_windows;
};

// Into the top frame of app-origin pages only, at document start; `world` null: the page's own world.
void add_top_frame_script(WebKitUserContentManager* content, std::string_view source, const char* world)
{
    std::string text(source);
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, app_origin_patterns(), nullptr)
        : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_origin_patterns(), nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

gboolean on_page_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    platform::log::guarded(LOG, "A page message", [&] { entry->owner->page_message(entry, value, reply); });
    return TRUE;
}

gboolean on_decide_policy(
    WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) noexcept
{
    gboolean handled = FALSE;
    platform::log::guarded(LOG, "A navigation decision", [&] {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            return;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return;
        auto* action
            = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            LOG.warn("Refused navigation to {}", uri ? uri : "(none)");
            webkit_policy_decision_ignore(decision);
        }
        handled = TRUE;
    });
    return handled;
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    platform::log::guarded(LOG, "Window destruction", [&] { entry->owner->window_destroyed(entry); });
}

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    auto* views = static_cast<WebViewsImpl*>(data);
    bool answered = false;
    platform::log::guarded(LOG, "An app scheme request", [&] {
        views->answer_asset_request(request);
        answered = true;
    });
    if (!answered) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The asset could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void finish_with_status(
    WebKitURISchemeRequest* request, int status, const std::string& content_type, std::vector<std::uint8_t> body)
{
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        owned);
    auto size = gint64(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
        // Also as a header, so fetch() sees it; the response takes the headers over.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebViewsImpl::~WebViewsImpl()
{
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [label, entry] : windows) {
        auto window = std::move(entry->window);
        if (window && entry->destroy_handler != 0)
            g_signal_handler_disconnect(window.get(), std::exchange(entry->destroy_handler, 0));
        entry.reset();
        if (window)
            gtk_widget_destroy(window.get());
    }
    // The last reference in this process: WebKit ends the context's web and network processes with it.
    m_web_context.reset();
}

// Made with the first window, so the scheme and its security registrations belong to this context alone.
WebKitWebContext* WebViewsImpl::web_context()
{
    if (!m_web_context) {
        m_web_context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new());
        webkit_web_context_register_uri_scheme(m_web_context.get(), "app", on_app_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(m_web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    }
    return m_web_context.get();
}

void WebViewsImpl::answer_asset_request(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_uri(uri)) {
        finish_with_status(request, 404, "text/plain", {});
        return;
    }
    // Handed over still percent-encoded: the asset server decodes it once, by its own rules.
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const auto& serve_asset = m_host.callbacks().serve_asset;
    if (!serve_asset) {
        finish_with_status(request, 404, "text/plain", {});
        return;
    }
    auto response = serve_asset(raw_path && *raw_path ? raw_path : "/");
    int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
    finish_with_status(request, status, response.content_type, std::move(response.body));
}

// The backend has checked the label and the size.
std::expected<void, std::string> WebViewsImpl::create_window(const WindowSpec& spec)
{
    if (m_windows.contains(spec.label))
        return std::unexpected(fmt::format("A window with label '{}' already exists", spec.label));
    WebKitWebContext* context = web_context();

    auto entry = std::make_unique<WindowEntry>();
    entry->owner = this;
    entry->label = spec.label;

    entry->content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto label_script = window_label_script(spec.label);
    add_top_frame_script(entry->content.get(), label_script, nullptr);
    add_top_frame_script(entry->content.get(), channel_bridge_script(), nullptr);
    add_top_frame_script(entry->content.get(), channel_world_script(), CHANNEL_WORLD);
    entry->message_handler = g_signal_connect(
        entry->content.get(), "script-message-with-reply-received::ipc", G_CALLBACK(on_page_message), entry.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            entry->content.get(), CHANNEL, CHANNEL_WORLD))
        return std::unexpected(std::string("Cannot register the page channel"));

    entry->window = GObjectRef<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    auto* window = GTK_WINDOW(entry->window.get());
    gtk_window_set_title(window, spec.title.c_str());
    int width = int(std::lround(spec.width));
    int height = int(std::lround(spec.height));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, spec.resizable);

    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        entry->content.get(), "default-content-security-policy", FRAME_POLICY, nullptr));
    // A non-resizable GTK window shrinks to its child's request; the request holds the inner size.
    gtk_widget_set_size_request(GTK_WIDGET(entry->view), width, height);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
    entry->destroy_handler
        = g_signal_connect(entry->window.get(), "destroy", G_CALLBACK(on_window_destroy), entry.get());

    webkit_web_view_load_uri(entry->view, app_uri_for_route(spec.route).c_str());
    gtk_widget_show_all(entry->window.get());
    if (spec.focused) {
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(entry->view));
    }
    m_windows.emplace(spec.label, std::move(entry));
    return {};
}

WindowEntry* WebViewsImpl::find_window(const std::string& label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

void WebViewsImpl::window_destroyed(WindowEntry* entry)
{
    auto found = m_windows.find(entry->label);
    if (found == m_windows.end() || found->second.get() != entry)
        return;
    std::string label = entry->label;
    auto owned = std::move(found->second);
    m_windows.erase(found);
    owned.reset();
    m_host.window_destroyed(label);
}

void WebViewsImpl::page_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply)
{
    auto holder = std::make_shared<ReplyHolder>(m_host.poster(), reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        holder->answer(holder, false, R"("A page message must be a text")");
        return;
    }
    GCharPtr text(jsc_value_to_string(value));
    const char* page_uri = webkit_web_view_get_uri(entry->view);
    const auto& on_page_message = m_host.callbacks().on_page_message;
    if (!on_page_message) {
        holder->answer(holder, false, R"("Nothing answers page messages")");
        return;
    }
    PageReply page_reply
        = [holder](bool ok, std::string json_text) { holder->answer(holder, ok, std::move(json_text)); };
    // Copies: the callback may destroy the window, and with it `entry`, and replace the callbacks.
    std::string label = entry->label;
    std::string uri = page_uri ? page_uri : "";
    auto callback = on_page_message;
    holder.reset();
    callback(label, uri, text ? text.get() : "", std::move(page_reply));
}

std::expected<void, std::string> WebViewsImpl::with_window(const std::string& label, void (*act)(GtkWindow*))
{
    auto* entry = find_window(label);
    if (!entry)
        return std::unexpected(fmt::format("Window '{}' not found", label));
    act(GTK_WINDOW(entry->window.get()));
    return {};
}

std::expected<void, std::string> WebViewsImpl::unminimize_window(const std::string& label)
{
    return with_window(label, gtk_window_deiconify);
}

std::expected<void, std::string> WebViewsImpl::show_window(const std::string& label)
{
    return with_window(label, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}

std::expected<void, std::string> WebViewsImpl::focus_window(const std::string& label)
{
    return with_window(label, gtk_window_present);
}

std::expected<void, std::string> WebViewsImpl::destroy_window(const std::string& label)
{
    // The "destroy" handler forgets the window and reports it.
    return with_window(label, [](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); });
}

void WebViewsImpl::evaluate_script(const std::string& label, const std::string& script)
{
    auto* entry = find_window(label);
    if (!entry) {
        LOG.debug("No window '{}' to run a script in", label);
        return;
    }
    webkit_web_view_evaluate_javascript(
        entry->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}

}

// The module's one exported symbol (see webview_module.hpp).
extern "C" __attribute__((visibility("default"))) platform::shell::gtk::WebViews* bph_shell_make_web_views_v1(
    platform::shell::gtk::WebViewHost& host) noexcept
{
    platform::shell::gtk::install_log_bridge(host);
    return platform::log::guarded(
        platform::shell::gtk::LOG, "Making the web views",
        [&]() -> platform::shell::gtk::WebViews* { return new platform::shell::gtk::WebViewsImpl(host); }, nullptr);
}
