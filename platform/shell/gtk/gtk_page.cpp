// Windows with web views: the app scheme, the page channel, navigation policy and window requests.
//
// Model: main thread. One web context per backend, made on first use, answers "app://localhost/..." with the core's
// `serve_asset`. Every window has its own user content manager carrying the label script and the "ipc" handler with
// reply; the handler is reachable from the top frame only (see app_uri.hpp), and the view's default content security
// policy refuses frames of other origins. A page message keeps its WebKit reply in a `ReplyHolder` shared by the
// copies of the `PageReply`; the first call answers, later calls are ignored, and a holder dropped unanswered rejects
// the call so no page promise hangs.
// WebKit objects are only touched on the main thread: a reply answered or dropped elsewhere is posted there.
#include "platform/shell/gtk/app_uri.hpp"
#include "platform/shell/gtk/gtk_backend_impl.hpp"

#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };
constexpr const char* CHANNEL = "ipc";
// Already a JSON string literal, so it can be spliced in as the error value of a wrapped answer.
constexpr const char* UNANSWERED_ERROR = R"("The call was dropped without an answer")";
// Pages never embed another origin; frames of the app origin stay possible.
constexpr const char* FRAME_POLICY = "frame-src 'self'";

// Keeps exceptions from crossing the GLib C callbacks below, which are noexcept; a failure is
// logged with `what` and the callback goes on.
template<typename F>
void guarded(std::string_view what, F&& body) noexcept
{
    try {
        body();
    } catch (const std::exception& error) {
        LOG.error("{} failed: {}", what, error.what());
    } catch (...) {
        LOG.error("{} failed with an unknown exception", what);
    }
}

// One page call's WebKit reply. Answered at most once, on the main thread.
class ReplyHolder {
public:
    // Takes its own reference to the reply and to the JavaScript context, so both outlive the
    // signal emission that handed them over.
    ReplyHolder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
        : m_queue(std::move(queue))
        , m_reply(webkit_script_message_reply_ref(reply))
        , m_context(GObjectRef<JSCContext>::retain(context))
    {
    }
    ReplyHolder(const ReplyHolder&) = delete;
    ReplyHolder& operator=(const ReplyHolder&) = delete;

    // An answered holder has a null reply and does nothing; an unanswered one rejects the page
    // call with UNANSWERED_ERROR, either directly on the main thread or through the queue.
    ~ReplyHolder()
    {
        if (!m_reply)
            return;
        if (m_queue->is_main_thread()) {
            finish(m_reply, m_context.get(), false, UNANSWERED_ERROR);
            return;
        }
        // Hand the WebKit objects to the main thread; after the loop has ended nobody may touch them, so they leak.
        auto* reply = std::exchange(m_reply, nullptr);
        auto* context = m_context.get();
        // The context gets a reference of its own for the posted task, since this holder's
        // GObjectRef drops its reference when the destructor ends.
        g_object_ref(context);
        bool queued = m_queue->post([reply, context] {
            finish(reply, context, false, UNANSWERED_ERROR);
            g_object_unref(context);
        });
        if (!queued)
            LOG.warn("A page call was dropped off the main thread after the loop ended; its reply is abandoned");
    }

    // `self` is the shared pointer that owns this holder; a call from another thread posts a task
    // that keeps the holder alive and answers again on the main thread.
    void answer(const std::shared_ptr<ReplyHolder>& self, bool ok, std::string json_text)
    {
        if (!m_queue->is_main_thread()) {
            bool queued = m_queue->post([self, ok, text = std::move(json_text)]() mutable { self->answer(self, ok, std::move(text)); });
            if (!queued)
                LOG.warn("A page call was answered after the loop ended; the answer is dropped");
            return;
        }
        // Taking the reply out makes the first answer the only one, because a later call finds
        // null.
        auto* reply = std::exchange(m_reply, nullptr);
        if (!reply) {
            LOG.debug("A page call was answered twice; the later answer is ignored");
            return;
        }
        finish(reply, m_context.get(), ok, json_text);
    }

private:
    // Answers and releases `reply`.
    static void finish(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const std::string& json_text) noexcept
    {
        // Every answer resolves the page's promise with {"ok": true, "value": v} or {"ok": false, "error": e}; the
        // page-side invoke turns the second into a rejection with e.
        std::string wrapped = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json_text + "}";
        // Parsing the wrapped text checks the answer too: ok with "42" gives
        // {"ok":true,"value":42}, while an answer that is not JSON leaves an exception on the
        // context.
        JSCValue* value = jsc_value_new_from_json(context, wrapped.c_str());
        if (!value || jsc_context_get_exception(context)) {
            if (value)
                g_object_unref(value);
            // The exception is cleared so it does not stay on the context, and the page gets a
            // fixed error object instead.
            jsc_context_clear_exception(context);
            LOG.error("A page call's answer is not JSON: {}", json_text);
            value = jsc_value_new_from_json(context, R"({"ok":false,"error":"The answer was not valid JSON"})");
        }
        // Resolving hands the value to the page's promise; the reply reference taken by the holder
        // is released here, which is why callers exchange it out first.
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
    }

    std::shared_ptr<MainQueue> m_queue;
    WebKitScriptMessageReply* m_reply;
    GObjectRef<JSCContext> m_context;
};

// Into the top frame of app-origin pages only, at document start; `world` null: the page's own world.
void add_top_frame_script(WebKitUserContentManager* content, std::string_view source, const char* world)
{
    std::string text(source);
    // With a world name the script goes into that script world, otherwise into the page's own;
    // both are limited to the top frame, document start and the app-origin patterns.
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, app_origin_patterns(), nullptr)
        : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
              app_origin_patterns(), nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    // The window's entry is the signal's user data; once page_message has made its holder, an
    // exception still answers the page through the holder's destructor.
    guarded("A page message", [&] { entry->backend->page_message(entry, value, reply); });
    // TRUE claims the message for this handler; the reply is given through the holder, possibly
    // later.
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) noexcept
{
    // Decision types other than the two handled here, and a body that threw, return FALSE and are
    // left to WebKit's default handling.
    gboolean handled = FALSE;
    guarded("A navigation decision", [&] {
        // Requests for a new window are refused whatever their address.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            handled = TRUE;
            return;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
    guarded("Window destruction", [&] { entry->backend->window_destroyed(entry); });
}

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    auto* backend = static_cast<GtkBackendImpl*>(data);
    // If answering threw, the request is finished with an error so the page's load does not stay
    // pending.
    bool answered = false;
    guarded("An app scheme request", [&] {
        backend->answer_asset_request(request);
        answered = true;
    });
    if (!answered) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The asset could not be served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }
}

void finish_with_status(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::vector<std::uint8_t> body)
{
    // The body moves to the heap and the GBytes owns it through the free function, so the bytes
    // live as long as the stream and response that read them.
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, owned);
    // The size is read before the local reference to the bytes is dropped; the stream holds its
    // own.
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

}

WindowEntry::~WindowEntry()
{
    if (content) {
        if (message_handler != 0)
            g_signal_handler_disconnect(content.get(), message_handler);
        webkit_user_content_manager_unregister_script_message_handler_in_world(content.get(), CHANNEL, CHANNEL_WORLD);
    }
    if (window && destroy_handler != 0)
        g_signal_handler_disconnect(window.get(), destroy_handler);
}

WebKitWebContext* GtkBackendImpl::web_context()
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

void GtkBackendImpl::answer_asset_request(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A request outside the app origin is answered 404 with an empty body and never reaches
    // serve_asset.
    if (!uri || !is_app_uri(uri)) {
        finish_with_status(request, 404, "text/plain", {});
        return;
    }
    // Handed over still percent-encoded: the asset server decodes it once, by its own rules.
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    if (!m_callbacks.serve_asset) {
        finish_with_status(request, 404, "text/plain", {});
        return;
    }
    // An empty or missing path is asked for as "/".
    auto response = m_callbacks.serve_asset(raw_path && *raw_path ? raw_path : "/");
    // A status outside 100..599 becomes 500, e.g. 0 or 600, while 204 passes as it is.
    int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
    finish_with_status(request, status, response.content_type, std::move(response.body));
}

std::expected<void, std::string> GtkBackendImpl::create_window(const WindowSpec& spec)
{
    // These checks come before any GTK object is made, so a refused spec leaves nothing behind.
    if (spec.label.empty())
        return std::unexpected(std::string("A window needs a non-empty label"));
    if (m_windows.contains(spec.label))
        return std::unexpected(fmt::format("A window with label '{}' already exists", spec.label));
    // Written as a negated range so that a NaN size, whose comparisons are all false, is refused
    // too; 0.5 or 40000 fail, 1 to 32767 pass.
    if (!(spec.width >= 1 && spec.height >= 1 && spec.width <= 32767 && spec.height <= 32767))
        return std::unexpected(fmt::format("Window size {} x {} is out of range", spec.width, spec.height));
    WebKitWebContext* context = web_context();

    auto entry = std::make_unique<WindowEntry>();
    entry->backend = this;
    entry->label = spec.label;

    entry->content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // The three scripts are added to the content manager before the view exists, so the first page
    // load gets them at document start.
    auto label_script = window_label_script(spec.label);
    add_top_frame_script(entry->content.get(), label_script, nullptr);
    add_top_frame_script(entry->content.get(), channel_bridge_script(), nullptr);
    add_top_frame_script(entry->content.get(), channel_world_script(), CHANNEL_WORLD);
    // The signal detail "ipc" matches CHANNEL; the handler gets the entry, whose address stays put
    // once the unique_ptr moves into m_windows.
    entry->message_handler = g_signal_connect(entry->content.get(), "script-message-with-reply-received::ipc",
        G_CALLBACK(on_page_message), entry.get());
    // On failure the entry is dropped here, and its destructor disconnects the handler connected
    // above.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(entry->content.get(), CHANNEL, CHANNEL_WORLD))
        return std::unexpected(std::string("Cannot register the page channel"));

    entry->window = GObjectRef<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    auto* window = GTK_WINDOW(entry->window.get());
    gtk_window_set_title(window, spec.title.c_str());
    // Sizes are rounded to whole pixels, e.g. 799.6 gives 800.
    int width = int(std::lround(spec.width));
    int height = int(std::lround(spec.height));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, spec.resizable);

    // The shared web context gives the view the app scheme, and FRAME_POLICY becomes its default
    // content security policy.
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
        "user-content-manager", entry->content.get(), "default-content-security-policy", FRAME_POLICY, nullptr));
    // A non-resizable GTK window shrinks to its child's request; the request holds the inner size.
    gtk_widget_set_size_request(GTK_WIDGET(entry->view), width, height);
    g_signal_connect(entry->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(entry->view));
    // This handler removes the entry from m_windows and reports the window when GTK destroys it.
    entry->destroy_handler = g_signal_connect(entry->window.get(), "destroy", G_CALLBACK(on_window_destroy), entry.get());

    webkit_web_view_load_uri(entry->view, app_uri_for_route(spec.route).c_str());
    gtk_widget_show_all(entry->window.get());
    if (spec.focused) {
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(entry->view));
    }
    // The entry is stored only after every step succeeded; the label check above keeps labels
    // unique.
    m_windows.emplace(spec.label, std::move(entry));
    return {};
}

WindowEntry* GtkBackendImpl::find_window(const std::string& label) const
{
    auto found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second.get();
}

void GtkBackendImpl::window_destroyed(WindowEntry* entry)
{
    // Only the entry still stored under its label counts; an entry no longer in the map, or a
    // different one under the same label, is ignored and nothing is reported.
    auto found = m_windows.find(entry->label);
    if (found == m_windows.end() || found->second.get() != entry)
        return;
    // The label is copied because resetting `owned` frees the entry, whose signal handlers go
    // before the core hears of it.
    std::string label = entry->label;
    auto owned = std::move(found->second);
    m_windows.erase(found);
    owned.reset();
    if (m_callbacks.on_window_destroyed)
        m_callbacks.on_window_destroyed(label);
}

void GtkBackendImpl::page_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply)
{
    // The holder comes first so that every return below, and the end of the call, answers the
    // page.
    auto holder = std::make_shared<ReplyHolder>(m_queue, reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        // Non-strings are refused before the core is reached; the answer is a JSON string literal
        // used as the error value.
        holder->answer(holder, false, R"("A page message must be a text")");
        return;
    }
    GCharPtr text(jsc_value_to_string(value));
    const char* page_uri = webkit_web_view_get_uri(entry->view);
    if (!m_callbacks.on_page_message) {
        holder->answer(holder, false, R"("Nothing answers page messages")");
        return;
    }
    PageReply page_reply = [holder](bool ok, std::string json_text) { holder->answer(holder, ok, std::move(json_text)); };
    // Copies: the callback may destroy the window, and with it `entry`.
    std::string label = entry->label;
    std::string uri = page_uri ? page_uri : "";
    // Dropping this local holder leaves the PageReply's copies as its only owners, so a callback
    // that lets the reply go unanswered rejects the page call.
    holder.reset();
    m_callbacks.on_page_message(label, uri, text ? text.get() : "", std::move(page_reply));
}

std::expected<void, std::string> GtkBackendImpl::unminimize_window(const std::string& label)
{
    auto* entry = find_window(label);
    // Each of these window operations answers "Window '<label>' not found" for an unknown label
    // and otherwise makes one GTK call.
    if (!entry)
        return std::unexpected(fmt::format("Window '{}' not found", label));
    gtk_window_deiconify(GTK_WINDOW(entry->window.get()));
    return {};
}

std::expected<void, std::string> GtkBackendImpl::show_window(const std::string& label)
{
    auto* entry = find_window(label);
    if (!entry)
        return std::unexpected(fmt::format("Window '{}' not found", label));
    gtk_widget_show(entry->window.get());
    return {};
}

std::expected<void, std::string> GtkBackendImpl::focus_window(const std::string& label)
{
    auto* entry = find_window(label);
    if (!entry)
        return std::unexpected(fmt::format("Window '{}' not found", label));
    gtk_window_present(GTK_WINDOW(entry->window.get()));
    return {};
}

std::expected<void, std::string> GtkBackendImpl::destroy_window(const std::string& label)
{
    auto* entry = find_window(label);
    if (!entry)
        return std::unexpected(fmt::format("Window '{}' not found", label));
    // The "destroy" handler forgets the window and reports it.
    gtk_widget_destroy(entry->window.get());
    // By this return the destroy handler has freed the entry and called on_window_destroyed, so
    // nothing here may use `entry`.
    return {};
}

void GtkBackendImpl::evaluate_script(const std::string& label, const std::string& script)
{
    auto* entry = find_window(label);
    // An unknown window is only logged; the script runs with no result callback, so its outcome is
    // never seen.
    if (!entry) {
        LOG.debug("No window '{}' to run a script in", label);
        return;
    }
    webkit_web_view_evaluate_javascript(entry->view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackendImpl::teardown_windows() noexcept
{
    // Moving the map out and clearing it leaves m_windows empty even though a moved-from map is
    // left unspecified, so a lookup during destruction finds nothing.
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [label, entry] : windows) {
        // The window is taken out and its destroy handler disconnected first, so destroying it
        // afterwards neither calls window_destroyed nor reports anything to the core.
        auto window = std::move(entry->window);
        if (window && entry->destroy_handler != 0)
            g_signal_handler_disconnect(window.get(), std::exchange(entry->destroy_handler, 0));
        // Freeing the entry first disconnects and unregisters the page channel while the window,
        // held by the local reference, still exists.
        entry.reset();
        if (window)
            gtk_widget_destroy(window.get());
    }
}

}
