// Model: the snapshot is requested on the main thread and finished there by WebKit's callback, which hands the pixels
// (and writes the PNG) to the waiting script thread through a promise.
#include "tests/support/webview_session.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <future>

namespace test_support::webview {

namespace shell = platform::shell;
using namespace std::chrono_literals;

std::size_t Snapshot::count(std::uint32_t rgb) const
{
    std::uint32_t want = 0xff000000u | (rgb & 0xffffffu);
    return std::size_t(std::ranges::count(pixels, want));
}

WebKitWebView* find_web_view(const std::string& title)
{
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* it = windows; it; it = it->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child))
            found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(windows);
    return found;
}

namespace {

using SnapshotPromise = std::promise<std::expected<Snapshot, std::string>>;

struct SnapshotRequest {
    std::shared_ptr<SnapshotPromise> promise;
    std::string png;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
    auto& promise = request->promise;
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        promise->set_value(std::unexpected(fmt::format("no snapshot: {}", error ? error->message : "unknown error")));
        if (error)
            g_error_free(error);
        return;
    }
    Snapshot snapshot;
    cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
    cairo_surface_flush(image);
    snapshot.width = cairo_image_surface_get_width(image);
    snapshot.height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char* bytes = cairo_image_surface_get_data(image);
    if (bytes && cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
        snapshot.pixels.reserve(std::size_t(snapshot.width) * std::size_t(snapshot.height));
        for (int y = 0; y < snapshot.height; ++y) {
            auto const* row = reinterpret_cast<const std::uint32_t*>(bytes + std::ptrdiff_t(y) * stride);
            snapshot.pixels.insert(snapshot.pixels.end(), row, row + snapshot.width);
        }
    }
    cairo_surface_unmap_image(surface, image);
    std::string write_error;
    if (!request->png.empty() && cairo_surface_write_to_png(surface, request->png.c_str()) != CAIRO_STATUS_SUCCESS)
        write_error = fmt::format("cannot write {}", request->png);
    cairo_surface_destroy(surface);
    if (!write_error.empty())
        promise->set_value(std::unexpected(write_error));
    else if (snapshot.pixels.empty())
        promise->set_value(std::unexpected(std::string("the snapshot is not a 32-bit image")));
    else
        promise->set_value(std::move(snapshot));
}

}

std::expected<Snapshot, std::string> PageSession::snapshot(const std::string& label, const std::filesystem::path& png)
{
    std::string title;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_titles.find(label);
        if (found == m_titles.end())
            return std::unexpected(fmt::format("no window {} was opened", label));
        title = found->second;
    }
    if (!png.empty()) {
        std::error_code error;
        std::filesystem::create_directories(png.parent_path(), error);
    }
    auto promise = std::make_shared<SnapshotPromise>();
    auto future = promise->get_future();
    bool posted = shell::run_on_main(m_app, [promise, title, path = png.string()] {
        WebKitWebView* view = find_web_view(title);
        if (!view) {
            promise->set_value(std::unexpected(fmt::format("no web view in a window titled {}", title)));
            return;
        }
        webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            on_snapshot, new SnapshotRequest { promise, path });
    });
    if (!posted)
        return std::unexpected(std::string("the application has ended"));
    if (future.wait_for(5s) != std::future_status::ready)
        return std::unexpected(std::string("no snapshot within 5 s"));
    return future.get();
}

}
