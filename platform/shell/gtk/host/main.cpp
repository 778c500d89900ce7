// The web-view host: a process of the application's own that holds its windows with web views, so the application
// itself never maps WebKitGTK, JavaScriptCore or their GL stack. The GTK backend starts it for its first window with
// `--channel-fd=<n>`, the inherited end of a private socketpair (host_protocol.hpp), and lets it go after its last
// window by closing its end; the host ends at that end of stream, or with the application (parent-death signal).
//
// Model: one thread. The GLib main loop reads the channel; every frame is handled on it in order: window requests,
// scripts, answers to page calls and asset requests. What the web views report goes back as frames, as do this
// process's log records (log_bridge.hpp).
#include "platform/shell/gtk/gobject_ref.hpp"
#include "platform/shell/gtk/host/log_bridge.hpp"
#include "platform/shell/gtk/host/web_views.hpp"
#include "platform/shell/gtk/host_channel.hpp"

#include "platform/log/guard.hpp"
#include "platform/log/log.hpp"

#include <gtk/gtk.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace platform::shell::gtk::host {

namespace {

namespace protocol = host_protocol;
using nlohmann::json;
constexpr platform::log::Target LOG { "platform::shell::gtk" };

// The channel the log bridge writes to while the loop runs; main thread only.
HostChannel* g_log_channel = nullptr;

void forward_log(platform::log::Level level, std::string_view target, std::string_view message)
{
    // Only this process's own code logs, all of it on the main thread; GLib's loop is not entered from elsewhere.
    if (g_log_channel && g_main_context_is_owner(g_main_context_default()))
        (void)g_log_channel->send(protocol::make_frame(protocol::Kind::Log,
            { { "level", int(level) }, { "target", std::string(target) } }, protocol::to_bytes(message)));
}

class Host final : public WebViewsLink {
public:
    explicit Host(int fd)
    {
        m_channel = HostChannel::open(fd,
            { [this](protocol::Frame frame) {
                 platform::log::guarded(LOG, "A frame from the application", [&] { handle(std::move(frame)); });
             },
                [this](const std::string&) { stop(0); } });
        m_views = make_web_views(*this);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int run()
    {
        (void)m_channel->send(protocol::hello());
        m_loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(m_loop);
        g_main_loop_unref(m_loop);
        g_log_channel = nullptr;
        // Windows and web context go before the channel, without reports: nobody listens any more.
        m_views.reset();
        m_channel->close();
        return m_status;
    }

    std::expected<void, std::string> page_call(
        std::uint64_t call, std::uint64_t window, std::string_view page_uri, std::string_view text) override
    {
        return m_channel->send(protocol::make_frame(protocol::Kind::Call,
            { { "call", call }, { "window", window }, { "uri", std::string(page_uri) } }, protocol::to_bytes(text)));
    }
    void asset_request(std::uint64_t request, std::string_view path) override
    {
        send(protocol::make_frame(
            protocol::Kind::AssetRequest, { { "request", request }, { "path", std::string(path) } }));
    }
    void window_destroyed(std::uint64_t window) override
    {
        send(protocol::make_frame(protocol::Kind::Destroyed, { { "window", window } }));
    }
    void snapshot_taken(std::uint64_t snapshot, std::expected<Pixels, std::string> pixels) override
    {
        if (!pixels) {
            send(protocol::make_frame(
                protocol::Kind::SnapshotResponse, { { "snapshot", snapshot }, { "error", pixels.error() } }));
            return;
        }
        send(protocol::make_frame(protocol::Kind::SnapshotResponse,
            { { "snapshot", snapshot }, { "width", pixels->width }, { "height", pixels->height } },
            std::move(pixels->argb)));
    }

private:
    void send(const protocol::Frame& frame)
    {
        if (auto sent = m_channel->send(frame); !sent)
            LOG.error("Cannot send to the application: {}", sent.error());
    }

    void stop(int status)
    {
        m_status = status;
        if (m_loop)
            g_main_loop_quit(m_loop);
    }

    void handle(protocol::Frame frame)
    {
        if (!m_greeted) {
            if (auto greeted = protocol::check_hello(frame); !greeted) {
                std::fprintf(
                    stderr, "bph-webview-host: the application is not of this build: %s\n", greeted.error().c_str());
                stop(3);
                return;
            }
            if (auto checked = protocol::check_frame(frame); !checked) {
                std::fprintf(
                    stderr, "bph-webview-host: the application broke the protocol with %s\n", checked.error().c_str());
                stop(3);
                return;
            }
            m_greeted = true;
            // Without a level the application wants no records.
            auto level = frame.get_optional<int>("log_level").value_or(int(platform::log::Level::Off));
            install_log_bridge(
                forward_log, platform::log::Level(std::clamp(level, 0, int(platform::log::Level::Trace))));
            g_log_channel = m_channel.get();
            set_default_icon(frame);
            return;
        }
        auto kind = frame.kind();
        if (!kind) {
            LOG.warn("The web-view host ignores a \"{}\" frame", frame.type());
            return;
        }
        if (auto checked = protocol::check_frame(frame); !checked) {
            LOG.error("The application broke the protocol with {}; the frame is refused", checked.error());
            return;
        }
        switch (*kind) {
        case protocol::Kind::Create: {
            auto window = frame.get<std::uint64_t>("window");
            WindowSpec spec { frame.get<std::string>("label"), frame.get<std::string>("route"),
                frame.get<std::string>("title"), frame.get<double>("width"), frame.get<double>("height"),
                frame.get<bool>("resizable"), frame.get<bool>("focused") };
            auto made = m_views->create_window(window, spec);
            json answer { { "window", window } };
            if (!made)
                answer["error"] = made.error();
            send(protocol::make_frame(protocol::Kind::Created, std::move(answer)));
            break;
        }
        case protocol::Kind::Unminimize:
            m_views->unminimize_window(frame.get<std::uint64_t>("window"));
            break;
        case protocol::Kind::Show:
            m_views->show_window(frame.get<std::uint64_t>("window"));
            break;
        case protocol::Kind::Focus:
            m_views->focus_window(frame.get<std::uint64_t>("window"));
            break;
        case protocol::Kind::Destroy:
            m_views->destroy_window(frame.get<std::uint64_t>("window"));
            break;
        case protocol::Kind::Script:
            m_views->evaluate_script(frame.get<std::uint64_t>("window"), frame.body_text());
            break;
        case protocol::Kind::Reply:
            m_views->answer_call(frame.get<std::uint64_t>("call"), frame.get<bool>("ok"), frame.body_text());
            break;
        case protocol::Kind::AssetResponse:
            m_views->answer_asset(frame.get<std::uint64_t>("request"),
                AssetResponse {
                    frame.get<int>("status"), frame.get<std::string>("content_type"), std::move(frame.body) });
            break;
        case protocol::Kind::Icon:
            set_default_icon(frame);
            break;
        case protocol::Kind::SnapshotRequest:
            m_views->snapshot(frame.get<std::uint64_t>("snapshot"), frame.get<std::uint64_t>("window"));
            break;
        default:
            LOG.warn("The web-view host ignores a \"{}\" frame", frame.type());
            break;
        }
    }

    // RGBA pixels with "icon_width" and "icon_height" in the header (checked already); none: no icon.
    void set_default_icon(const protocol::Frame& frame)
    {
        const auto& rgba = frame.body;
        auto width = frame.get_optional<int>("icon_width").value_or(0);
        auto height = frame.get_optional<int>("icon_height").value_or(0);
        if (rgba.empty() || width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4) {
            if (!rgba.empty())
                LOG.error("The default window icon is not {}x{} RGBA pixels", width, height);
            return;
        }
        GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
        auto pixbuf = GObjectRef<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
        g_bytes_unref(bytes);
        if (pixbuf)
            gtk_window_set_default_icon(pixbuf.get());
    }

    std::shared_ptr<HostChannel> m_channel;
    std::unique_ptr<WebViews> m_views;
    GMainLoop* m_loop = nullptr;
    bool m_greeted = false;
    int m_status = 0;
};

struct Options {
    int channel_fd = -1;
    std::string program_name;
};

// "--channel-fd=<n> [--program-name=<name>]"; nullopt when anything else is given.
std::optional<Options> parse_options(int argc, char** argv)
{
    constexpr std::string_view CHANNEL = "--channel-fd=", PROGRAM = "--program-name=";
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with(CHANNEL)) {
            auto digits = arg.substr(CHANNEL.size());
            auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), options.channel_fd);
            if (error != std::errc() || end != digits.data() + digits.size())
                return std::nullopt;
        } else if (arg.starts_with(PROGRAM)) {
            options.program_name = arg.substr(PROGRAM.size());
        } else {
            return std::nullopt;
        }
    }
    if (options.channel_fd <= 2)
        return std::nullopt;
    return options;
}

}

}

int main(int argc, char** argv)
{
    auto options = platform::shell::gtk::host::parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
            "usage: bph-webview-host --channel-fd=<descriptor> [--program-name=<name>]; the application starts it\n");
        return 2;
    }
    // The windows belong to the application as the desktop sees them (their class comes from the program name).
    if (!options->program_name.empty())
        g_set_prgname(options->program_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "bph-webview-host: cannot open a display\n");
        return 1;
    }
    platform::shell::gtk::host::Host host(options->channel_fd);
    return host.run();
}
