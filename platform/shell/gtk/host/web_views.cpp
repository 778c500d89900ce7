// The web-view host's windows: web views, the app scheme, the page channel, navigation policy and window requests.
//
// Model: see web_views.hpp. One web context for the life of the host (the host itself lives as long as the
// application has windows), made with the first window, which answers "app://localhost/..." by asking the
// application. Every window has its own user content manager carrying the label script and the "ipc" handler with
// reply; the handler is reachable from the top frame only (see app_uri.hpp), and the view's default content security
// policy refuses frames of other origins. A page call keeps its WebKit reply until the application answers; the first
// answer counts, and a call still pending when its window goes, its page's web process ends or the web views go is
// rejected so no page promise hangs. A web process that ends without being asked to is reported and its page loaded
// again (a new process), within the bound of web_views.hpp.
#include "platform/shell/gtk/host/web_views.hpp"

#include "platform/shell/gtk/app_uri.hpp"
#include "platform/shell/gtk/gobject_ref.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace platform::shell::gtk::host {

namespace {

// Every log record from the host's window code goes under the same target the main host file logs
// under.
constexpr platform::log::Target LOG { "platform::shell::gtk" };
// Name of the page channel's script message handler; the detail in the
// "script-message-with-reply-received::ipc" signal name at window creation must match it.
constexpr const char* CHANNEL = "ipc";
// Already quoted JSON strings, because `PendingCall::answer` splices them in as the "error" value;
// `STOPPED_PAGE_TEXT` is plain text for a GTK label instead.
constexpr const char* UNANSWERED_ERROR = R"("The call was dropped without an answer")";
constexpr const char* WINDOW_GONE_ERROR = R"("The window is gone")";
constexpr const char* PROCESS_ENDED_ERROR = R"("The page's web process ended before the call was answered")";
constexpr const char* STOPPED_PAGE_TEXT = "This page stopped working. Close this window and open it again.";
// Pages never embed another origin; frames of the app origin stay possible.
constexpr const char* FRAME_POLICY = "frame-src 'self'";

// One page call's WebKit reply, answered at most once.
class PendingCall {
public:
    // Takes its own reference on the reply and the JavaScript context, so both outlive the signal
    // emission that delivered the message; the reply reference is dropped only in `answer`.
    PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(GObjectRef<JSCContext>::retain(context))
    {
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    // A call never answered is rejected here, so the page's promise settles even when the owner
    // just drops it.
    ~PendingCall()
    {
        if (m_reply)
            answer(false, UNANSWERED_ERROR);
    }

    // `std::exchange` leaves `m_reply` null, so a second call returns at once. For example, ok
    // true and "42" give {"ok":true,"value":42}; ok false and "\"no\"" give
    // {"ok":false,"error":"no"}.
    void answer(bool ok, const std::string& json_text) noexcept
    {
        auto* reply = std::exchange(m_reply, nullptr);
        if (!reply)
            return;
        JSCContext* context = m_context.get();
        // Every answer resolves the page's promise with {"ok": true, "value": v} or {"ok": false, "error": e}; the
        // page-side invoke turns the second into a rejection with e.
        std::string wrapped = std::string(ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + json_text + "}";
        // A text that is not JSON, such as `abc`, yields null or a pending exception; the
        // exception is cleared and a fixed error object is sent in its place, so the page still
        // gets an answer.
        JSCValue* value = jsc_value_new_from_json(context, wrapped.c_str());
        if (!value || jsc_context_get_exception(context)) {
            if (value)
                g_object_unref(value);
            jsc_context_clear_exception(context);
            LOG.error("A page call's answer is not JSON: {}", json_text);
            value = jsc_value_new_from_json(context, R"({"ok":false,"error":"The answer was not valid JSON"})");
        }
        // Our reference to the value and the reference taken in the constructor are dropped only
        // after WebKit has been given the value.
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
    }

private:
    // Null once answered; the destructor relies on this to tell whether an answer is still owed.
    WebKitScriptMessageReply* m_reply;
    GObjectRef<JSCContext> m_context;
};

class WebViewsImpl;

// One per window, owned through `m_windows`. Its address is the user data of the message, destroy
// and web-process-terminated handlers, so it must not be freed while they are connected.
struct WindowEntry {
    // Back-pointer the signal trampolines use to reach the web views.
    WebViewsImpl* owner = nullptr;
    std::uint64_t id = 0;
    std::string label;
    GObjectRef<GtkWidget> window;
    // Held apart from `window`, which lets it go when an error text takes its place.
    GObjectRef<WebKitWebView> view;
    GObjectRef<WebKitUserContentManager> content;
    // Handler ids for disconnecting; 0 means not connected.
    gulong destroy_handler = 0;
    gulong message_handler = 0;
    gulong terminated_handler = 0;
    // When the page was loaded again after its web process ended, within the last `RELOAD_PERIOD`.
    std::deque<std::chrono::steady_clock::time_point> reloads;
    // Set by `show_stopped_page`; after that the view is no longer in the window, and scripts,
    // snapshots and further web-process ends are ignored.
    bool page_stopped = false;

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
        if (view && terminated_handler != 0)
            g_signal_handler_disconnect(view.get(), terminated_handler);
    }
};

class WebViewsImpl final : public WebViews {
public:
    explicit WebViewsImpl(WebViewsLink& link) : m_link(link) { }
    ~WebViewsImpl() override;

    [[nodiscard]] std::expected<void, std::string> create_window(std::uint64_t id, const WindowSpec& spec) override;
    // `with_window` takes a plain function pointer, so GTK functions of that shape pass directly,
    // and only captureless lambdas fit.
    void unminimize_window(std::uint64_t id) override { with_window(id, gtk_window_deiconify); }
    void show_window(std::uint64_t id) override
    {
        with_window(id, [](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
    }
    void focus_window(std::uint64_t id) override { with_window(id, gtk_window_present); }
    // The "destroy" handler forgets the window and reports it.
    void destroy_window(std::uint64_t id) override
    {
        with_window(id, [](GtkWindow* window) { gtk_widget_destroy(GTK_WIDGET(window)); });
    }
    void evaluate_script(std::uint64_t id, const std::string& script) override;
    void answer_call(std::uint64_t call, bool ok, const std::string& json_text) override;
    void answer_asset(std::uint64_t request, AssetResponse response) override;
    void snapshot(std::uint64_t snapshot, std::uint64_t window) override;

    // Signal entry points.
    void window_destroyed(WindowEntry* entry);
    void web_process_ended(WindowEntry* entry, WebKitWebProcessTerminationReason reason);
    void page_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply);
    void asset_requested(WebKitURISchemeRequest* request);
    // Public so the snapshot's captureless completion callback, which has only this pointer, can
    // reach the link.
    void snapshot_done(std::uint64_t snapshot, std::expected<Pixels, std::string> pixels)
    {
        m_link.snapshot_taken(snapshot, std::move(pixels));
    }

private:
    [[nodiscard]] WebKitWebContext* web_context();
    [[nodiscard]] WindowEntry* find_window(std::uint64_t id) const;
    void with_window(std::uint64_t id, void (*act)(GtkWindow*));
    void reject_calls_of(std::uint64_t window, const char* json_text);
    static void show_stopped_page(WindowEntry& entry);

    // The window id is kept with each call, so `reject_calls_of` can find all calls of a window
    // that goes.
    struct Call {
        std::uint64_t window;
        std::unique_ptr<PendingCall> reply;
    };

    WebViewsLink& m_link;
    GObjectRef<WebKitWebContext> m_web_context;
    // Keyed by the window id the application chose in its create frame.
    std::map<std::uint64_t, std::unique_ptr<WindowEntry>> m_windows;
    // Keyed by the call number handed to the application in the call frame; the application's
    // reply names the same number.
    std::map<std::uint64_t, Call> m_calls;
    // Each scheme request is retained until `answer_asset` finishes it; any still held when the
    // web views go are failed in the destructor.
    std::map<std::uint64_t, GObjectRef<WebKitURISchemeRequest>> m_assets;
    // Both start at 1 and only grow, so a number is not reused while the host runs.
    std::uint64_t m_next_call = 1;
    std::uint64_t m_next_asset = 1;
};

// Into the top frame of app-origin pages only, at document start; `world` null: the page's own world.
void add_top_frame_script(WebKitUserContentManager* content, std::string_view source, const char* world)
{
    // The string_view may lack a terminating NUL, while the WebKit calls need a C string.
    std::string text(source);
    // Both variants inject only into the top frame and only into pages matching
    // `app_origin_patterns()`; a non-null `world` selects the isolated-world form.
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, app_origin_patterns(), nullptr)
        : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, app_origin_patterns(), nullptr);
    // The manager keeps its own reference to the script, so ours is dropped right after adding it.
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Reports the message as handled even when the guarded call threw; a `PendingCall` made before the
// throw still settles the page's promise from its destructor.
gboolean on_page_message(
    WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    platform::log::guarded(LOG, "A page message", [&] { entry->owner->page_message(entry, value, reply); });
    return TRUE;
}

// New-window requests are always refused, and navigations are allowed only to app URIs. Any other
// decision type, or an exception caught by the guard, returns FALSE and leaves the decision to
// WebKit.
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
        // The request may carry no URI; that case is refused and logged as "(none)".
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

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    platform::log::guarded(LOG, "The end of a web process", [&] { entry->owner->web_process_ended(entry, reason); });
}

// Wording for the log lines; a reason not listed here reads as "ended".
const char* termination_text(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended on request";
    }
    return "ended";
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept
{
    auto* entry = static_cast<WindowEntry*>(data);
    platform::log::guarded(LOG, "Window destruction", [&] { entry->owner->window_destroyed(entry); });
}

// The body is moved into a heap vector whose lifetime GBytes manages through its free function, so
// the bytes are not copied; the stream holds the GBytes and the response holds the stream, so our
// own references are dropped at once.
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
    // An empty content type sets neither the type nor the header.
    if (!content_type.empty()) {
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
        // Also as a header, so fetch() sees it; the response takes the headers over.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Ends a request that will never get an answer from the application, so WebKit's load does not
// hang.
void fail_request(WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "The asset could not be served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// `asked` stays false only if `asset_requested` threw; the request is then failed here.
void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    auto* views = static_cast<WebViewsImpl*>(data);
    bool asked = false;
    platform::log::guarded(LOG, "An app scheme request", [&] {
        views->asset_requested(request);
        asked = true;
    });
    if (!asked)
        fail_request(request);
}

// Heap carrier for the snapshot's completion callback; the callback takes it into a unique_ptr, so
// it is freed on every path.
struct SnapshotRequest {
    WebViewsImpl* owner;
    std::uint64_t id;
};

// Copies row by row so the stride's padding is left out. For example, width 3 with stride 16
// copies 12 bytes from offset y*16 for each row, giving 3*height*4 bytes in cairo's ARGB32 layout.
std::expected<Pixels, std::string> pixels_of(cairo_surface_t* surface)
{
    Pixels pixels;
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    cairo_surface_flush(image);
    pixels.width = cairo_image_surface_get_width(image);
    pixels.height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char* bytes = cairo_image_surface_get_data(image);
    bool argb = bytes && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32;
    if (argb) {
        auto row_bytes = std::size_t(pixels.width) * 4;
        pixels.argb.reserve(row_bytes * std::size_t(pixels.height));
        for (int y = 0; y < pixels.height; ++y) {
            const unsigned char* row = bytes + std::ptrdiff_t(y) * stride;
            pixels.argb.insert(pixels.argb.end(), row, row + row_bytes);
        }
    }
    // The image is unmapped on both paths, before the format error is returned.
    cairo_surface_unmap_image(surface, image);
    if (!argb)
        return std::unexpected(std::string("the snapshot is not a 32-bit image"));
    return pixels;
}

}

// The map is moved out first, so a window's destroy cannot find it through `window_destroyed`, and
// each destroy handler is disconnected before the window is destroyed, so nothing is reported to
// the link.
WebViewsImpl::~WebViewsImpl()
{
    auto windows = std::move(m_windows);
    m_windows.clear();
    for (auto& [id, entry] : windows) {
        auto window = std::move(entry->window);
        if (window && entry->destroy_handler != 0)
            g_signal_handler_disconnect(window.get(), std::exchange(entry->destroy_handler, 0));
        // The entry goes before the window, so its destructor disconnects the remaining handlers
        // while the objects are alive; the local `window` reference keeps the window until it is
        // destroyed.
        entry.reset();
        if (window)
            gtk_widget_destroy(window.get());
    }
    // Clearing the calls runs each `PendingCall` destructor, which rejects the call. The asset map
    // is emptied by the exchange before its requests are failed, and the context goes last.
    m_calls.clear();
    for (auto& [id, request] : std::exchange(m_assets, {}))
        fail_request(request.get());
    m_web_context.reset();
}

// Made with the first window, so the scheme and its security registrations belong to this context alone.
WebKitWebContext* WebViewsImpl::web_context()
{
    if (!m_web_context) {
        m_web_context = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new());
        // Registered with `this` as data and no destroy notify; the context is released in the
        // destructor, before `this` is freed.
        webkit_web_context_register_uri_scheme(m_web_context.get(), "app", on_app_scheme_request, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(m_web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security, "app");
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
    }
    return m_web_context.get();
}

// A URI that is not an app URI gets a 404 here and never reaches the application. An empty or
// missing path is sent as "/".
void WebViewsImpl::asset_requested(WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_app_uri(uri)) {
        finish_with_status(request, 404, "text/plain", {});
        return;
    }
    // Handed over still percent-encoded: the asset server decodes it once, by its own rules.
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // Stored before the request frame goes out, so `answer_asset` can find it by this number.
    auto id = m_next_asset++;
    m_assets.emplace(id, GObjectRef<WebKitURISchemeRequest>::retain(request));
    m_link.asset_request(id, raw_path && *raw_path ? raw_path : "/");
}

// An unknown number, whether already answered or failed, is ignored.
void WebViewsImpl::answer_asset(std::uint64_t request, AssetResponse response)
{
    auto found = m_assets.find(request);
    if (found == m_assets.end())
        return;
    auto held = std::move(found->second);
    m_assets.erase(found);
    // Statuses outside 100 to 599 become 500; for example 42 and 700 both give 500.
    int status = response.status >= 100 && response.status <= 599 ? response.status : 500;
    finish_with_status(held.get(), status, response.content_type, std::move(response.body));
}

// A duplicate id is refused before anything is made. The content manager is set up completely
// before the view, because the view takes it as a construction property.
std::expected<void, std::string> WebViewsImpl::create_window(std::uint64_t id, const WindowSpec& spec)
{
    if (m_windows.contains(id))
        return std::unexpected(fmt::format("A window with id {} already exists", id));
    WebKitWebContext* context = web_context();

    auto entry = std::make_unique<WindowEntry>();
    entry->owner = this;
    entry->id = id;
    entry->label = spec.label;

    entry->content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    auto label_script = window_label_script(spec.label);
    add_top_frame_script(entry->content.get(), label_script, nullptr);
    add_top_frame_script(entry->content.get(), channel_bridge_script(), nullptr);
    add_top_frame_script(entry->content.get(), channel_world_script(), CHANNEL_WORLD);
    entry->message_handler = g_signal_connect(
        entry->content.get(), "script-message-with-reply-received::ipc", G_CALLBACK(on_page_message), entry.get());
    // On failure the entry is dropped, and its destructor disconnects the message handler just
    // connected; no window exists yet.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            entry->content.get(), CHANNEL, CHANNEL_WORLD))
        return std::unexpected(std::string("Cannot register the page channel"));

    // GTK owns new toplevel windows, so our own reference is added; it keeps the window object
    // valid until the entry lets it go.
    entry->window = GObjectRef<GtkWidget>::retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    auto* window = GTK_WINDOW(entry->window.get());
    gtk_window_set_title(window, spec.title.c_str());
    // Sizes arrive as doubles and are rounded; for example 800.6 gives 801.
    int width = int(std::lround(spec.width));
    int height = int(std::lround(spec.height));
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, spec.resizable);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
        entry->content.get(), "default-content-security-policy", FRAME_POLICY, nullptr));
    entry->view = GObjectRef<WebKitWebView>::retain(view);
    // A non-resizable GTK window shrinks to its child's request; the request holds the inner size.
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    // This handler needs no data and is not stored; it goes with the view.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    entry->terminated_handler
        = g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), entry.get());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    entry->destroy_handler
        = g_signal_connect(entry->window.get(), "destroy", G_CALLBACK(on_window_destroy), entry.get());

    webkit_web_view_load_uri(view, app_uri_for_route(spec.route).c_str());
    gtk_widget_show_all(entry->window.get());
    if (spec.focused) {
        gtk_window_present(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }
    // The entry is heap-allocated, so moving the unique_ptr into the map leaves the address given
    // to the signal handlers unchanged.
    m_windows.emplace(id, std::move(entry));
    return {};
}

WindowEntry* WebViewsImpl::find_window(std::uint64_t id) const
{
    auto found = m_windows.find(id);
    return found == m_windows.end() ? nullptr : found->second.get();
}

// The pointer comparison ignores an entry no longer registered under its id. The entry is released
// first, so its handlers are disconnected, then its calls are rejected, and only then is the
// window reported.
void WebViewsImpl::window_destroyed(WindowEntry* entry)
{
    auto found = m_windows.find(entry->id);
    if (found == m_windows.end() || found->second.get() != entry)
        return;
    auto id = entry->id;
    auto owned = std::move(found->second);
    m_windows.erase(found);
    owned.reset();
    reject_calls_of(id, WINDOW_GONE_ERROR);
    m_link.window_destroyed(id);
}

// Calls are collected first and answered afterwards, so no answer runs while `m_calls` is being
// iterated.
void WebViewsImpl::reject_calls_of(std::uint64_t window, const char* json_text)
{
    std::vector<std::unique_ptr<PendingCall>> owed;
    for (auto it = m_calls.begin(); it != m_calls.end();) {
        if (it->second.window == window) {
            owed.push_back(std::move(it->second.reply));
            it = m_calls.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& reply : owed)
        reply->answer(false, json_text);
}

// Pending calls are rejected before any reload, since the old process cannot answer them.
void WebViewsImpl::web_process_ended(WindowEntry* entry, WebKitWebProcessTerminationReason reason)
{
    // Ended on our own request only as the window goes; nothing to mend then.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || entry->page_stopped)
        return;
    reject_calls_of(entry->id, PROCESS_ENDED_ERROR);
    auto now = std::chrono::steady_clock::now();
    // Reloads older than `RELOAD_PERIOD` are dropped. If `MAX_RELOADS` remain, this end is the
    // `MAX_RELOADS + 1`th within the period, and the window stops instead of reloading.
    while (!entry->reloads.empty() && now - entry->reloads.front() >= RELOAD_PERIOD)
        entry->reloads.pop_front();
    if (entry->reloads.size() >= std::size_t(MAX_RELOADS)) {
        LOG.error("The web process of window '{}' {} again, {} times within {} s after loading its page again; the "
                  "window shows an error text instead",
            entry->label, termination_text(reason), MAX_RELOADS + 1, RELOAD_PERIOD.count());
        show_stopped_page(*entry);
        return;
    }
    LOG.error("The web process of window '{}' {}; loading its page again", entry->label, termination_text(reason));
    entry->reloads.push_back(now);
    webkit_web_view_reload(entry->view.get());
}

// A plain label in place of the web view, which WebKit no longer draws: the window stays until the user closes it.
void WebViewsImpl::show_stopped_page(WindowEntry& entry)
{
    // Set first, so later web-process ends, scripts and snapshots for this window are ignored.
    entry.page_stopped = true;
    auto* window = GTK_CONTAINER(entry.window.get());
    // Removing the view drops the container's reference; `entry.view` still holds the view, so the
    // handlers disconnected in the entry's destructor stay valid.
    gtk_container_remove(window, GTK_WIDGET(entry.view.get()));
    GtkWidget* text = gtk_label_new(STOPPED_PAGE_TEXT);
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_container_add(window, text);
    gtk_widget_show(text);
}

void WebViewsImpl::page_message(WindowEntry* entry, JSCValue* value, WebKitScriptMessageReply* reply)
{
    // Made before any check, so every return path settles the page's promise.
    auto pending = std::make_unique<PendingCall>(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        pending->answer(false, R"("A page message must be a text")");
        return;
    }
    GCharPtr text(jsc_value_to_string(value));
    // The page URI can be null, for example before any load has committed; the application then
    // gets an empty text.
    const char* page_uri = webkit_web_view_get_uri(entry->view.get());
    auto call = m_next_call++;
    m_calls.emplace(call, Call { entry->id, std::move(pending) });
    auto sent = m_link.page_call(call, entry->id, page_uri ? page_uri : "", text ? text.get() : "");
    // A call that could not be sent is removed again through `answer_call` and rejected.
    // `nlohmann::json` quotes and escapes the text, so the page receives a valid JSON string.
    if (!sent) {
        LOG.error("A page call of window '{}' could not be sent to the application: {}", entry->label, sent.error());
        answer_call(call, false,
            nlohmann::json(fmt::format("The call could not be sent to the application: {}", sent.error())).dump());
    }
}

void WebViewsImpl::answer_call(std::uint64_t call, bool ok, const std::string& json_text)
{
    // An unknown call, whether answered already or rejected when its window or process went, is
    // only logged.
    auto found = m_calls.find(call);
    if (found == m_calls.end()) {
        LOG.debug("A page call was answered twice; the later answer is ignored");
        return;
    }
    // Removed from the map before answering, so the answer cannot run on an entry still listed.
    auto pending = std::move(found->second.reply);
    m_calls.erase(found);
    pending->answer(ok, json_text);
}

void WebViewsImpl::with_window(std::uint64_t id, void (*act)(GtkWindow*))
{
    if (auto* entry = find_window(id))
        act(GTK_WINDOW(entry->window.get()));
    else
        LOG.debug("No window {} to act on", id);
}

// Fire and forget: no callback is given, so the script's result and any error stay in the page.
// The size is passed explicitly, so the script need not be NUL-terminated.
void WebViewsImpl::evaluate_script(std::uint64_t id, const std::string& script)
{
    auto* entry = find_window(id);
    if (!entry || entry->page_stopped) {
        LOG.debug("No page in window {} to run a script in", id);
        return;
    }
    webkit_web_view_evaluate_javascript(
        entry->view.get(), script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Every request gets exactly one `snapshot_taken`: at once when there is no page, or later from
// the completion callback.
void WebViewsImpl::snapshot(std::uint64_t snapshot, std::uint64_t window)
{
    auto* entry = find_window(window);
    if (!entry || entry->page_stopped) {
        m_link.snapshot_taken(snapshot, std::unexpected(fmt::format("no page in window {}", window)));
        return;
    }
    // The web views outlive the request: they go only after the host's loop has stopped, and WebKit answers from it.
    webkit_web_view_get_snapshot(
        entry->view.get(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Adopting the user data first frees it on both return paths.
            std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                std::string why = fmt::format("no snapshot: {}", error ? error->message : "unknown error");
                if (error)
                    g_error_free(error);
                request->owner->snapshot_done(request->id, std::unexpected(why));
                return;
            }
            auto pixels = pixels_of(surface);
            cairo_surface_destroy(surface);
            request->owner->snapshot_done(request->id, std::move(pixels));
        },
        new SnapshotRequest { this, snapshot });
}

// The only place a `WebViewsImpl` is made; the link must outlive the returned object, which keeps
// a reference to it.
std::unique_ptr<WebViews> make_web_views(WebViewsLink& link)
{
    return std::make_unique<WebViewsImpl>(link);
}

}
