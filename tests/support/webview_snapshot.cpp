// Model: the snapshot is asked of the GTK backend on the main thread; the web-view host draws it with WebKit and the
// backend hands the pixels to the waiting script thread through a promise. The PNG is written on the script thread.
#include "tests/support/webview_session.hpp"

#include <cairo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <future>

namespace test_support::webview {

namespace shell = platform::shell;
using namespace std::chrono_literals;

std::size_t Snapshot::count(std::uint32_t rgb) const
{
    // Alpha is forced to 0xff and bits above the low 24 are dropped, so count(0x123456) looks for
    // 0xff123456; translucent pixels never count.
    std::uint32_t want = 0xff000000u | (rgb & 0xffffffu);
    return std::size_t(std::ranges::count(pixels, want));
}

namespace {

std::expected<void, std::string> write_png(const Snapshot& snapshot, const std::filesystem::path& png)
{
    // Cairo rows may be padded beyond width × 4 bytes, so each row is copied on its own at Cairo's
    // stride rather than in one block.
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, snapshot.width);
    std::vector<unsigned char> data(std::size_t(stride) * std::size_t(snapshot.height));
    for (int y = 0; y < snapshot.height; ++y)
        std::memcpy(data.data() + std::ptrdiff_t(y) * stride,
            snapshot.pixels.data() + std::ptrdiff_t(y) * snapshot.width, std::size_t(snapshot.width) * 4);
    // The surface wraps `data` without owning it; it is destroyed below, before `data` goes out of
    // scope.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        data.data(), CAIRO_FORMAT_ARGB32, snapshot.width, snapshot.height, stride);
    auto status = cairo_surface_write_to_png(surface, png.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return std::unexpected(fmt::format("cannot write {}", png.string()));
    return {};
}

}

std::expected<Snapshot, std::string> PageSession::snapshot(const std::string& label, const std::filesystem::path& png)
{
    using Result = std::expected<platform::shell::gtk::WindowSnapshot, std::string>;
    // Shared because the main-thread task and the backend's callback can outlive this call when
    // the wait times out; they keep the promise alive, so a late `set_value` still has one.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    auto* gtk = m_gtk;
    bool posted = shell::run_on_main(m_app, [gtk, promise, label] {
        gtk->snapshot_window(label, [promise](Result result) { promise->set_value(std::move(result)); });
    });
    // run_on_main reports false when it can no longer post to the loop.
    if (!posted)
        return std::unexpected(std::string("the application has ended"));
    if (future.wait_for(5s) != std::future_status::ready)
        return std::unexpected(std::string("no snapshot within 5 s"));
    auto drawn = future.get();
    if (!drawn)
        return std::unexpected(drawn.error());
    Snapshot snapshot { drawn->width, drawn->height, std::move(drawn->pixels) };
    if (!png.empty()) {
        std::error_code error;
        // A failure here is ignored on purpose; a directory that could not be made shows up as
        // write_png's error instead.
        std::filesystem::create_directories(png.parent_path(), error);
        if (auto written = write_png(snapshot, png); !written)
            return std::unexpected(written.error());
    }
    return snapshot;
}

}
