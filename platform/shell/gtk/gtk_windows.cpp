// Windows, as the backend hands them to the web-view host: the window operations sent as frames, and the frames the
// host sends back (windows gone, page calls, asset requests, log records, snapshots).
//
// Model: main thread, except a page call's reply, which any thread may answer: it is carried to the main thread and
// sent to the host that asked, if that host still runs. The backend knows which labels the host holds, so requests
// for other labels are refused here ("Window '<label>' not found") without asking the host. `create_window` is the
// one call that waits for the host (at most `CREATE_LIMIT`, start included); a host that does not answer in time is
// killed and its windows are reported destroyed from the loop.
#include "platform/shell/gtk/gtk_backend_impl.hpp"

#include "platform/log/bridge.hpp"
#include "platform/log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace platform::shell::gtk {

namespace {

constexpr platform::log::Target LOG { "platform::shell::gtk" };
namespace protocol = host_protocol;
constexpr std::chrono::seconds CREATE_LIMIT { 20 };
constexpr const char* UNANSWERED_ERROR = R"("The call was dropped without an answer")";

// One page call's answer, owed to the host that asked. The first answer counts, from whichever thread; one dropped
// unanswered rejects the call.
class ForwardedReply {
public:
    ForwardedReply(std::shared_ptr<MainQueue> queue, std::weak_ptr<HostChannel> channel, std::uint64_t call)
        : m_queue(std::move(queue))
        , m_channel(std::move(channel))
        , m_call(call)
    {
    }
    ForwardedReply(const ForwardedReply&) = delete;
    ForwardedReply& operator=(const ForwardedReply&) = delete;
    ~ForwardedReply()
    {
        if (!m_answered.exchange(true))
            deliver(false, UNANSWERED_ERROR);
    }

    void answer(bool ok, std::string json_text)
    {
        if (m_answered.exchange(true)) {
            LOG.debug("A page call was answered twice; the later answer is ignored");
            return;
        }
        deliver(ok, std::move(json_text));
    }

private:
    void deliver(bool ok, std::string json_text)
    {
        auto send = [channel = m_channel, call = m_call, ok, text = std::move(json_text)] {
            auto open = channel.lock();
            if (!open)
                return;
            auto reply = [&](bool answer_ok, std::string_view answer) {
                return open->send(protocol::make_frame(
                    protocol::Kind::Reply, { { "call", call }, { "ok", answer_ok } }, protocol::to_bytes(answer)));
            };
            if (auto sent = reply(ok, text); !sent) {
                LOG.error("Cannot answer a page call: {}", sent.error());
                // The page's promise must still settle.
                (void)reply(false,
                    nlohmann::json(fmt::format("The answer could not be sent to the page: {}", sent.error())).dump());
            }
        };
        if (m_queue->is_main_thread())
            send();
        else if (!m_queue->post(std::move(send)))
            LOG.warn("A page call was answered after the loop ended; the answer is dropped");
    }

    std::shared_ptr<MainQueue> m_queue;
    std::weak_ptr<HostChannel> m_channel;
    std::uint64_t m_call;
    std::atomic<bool> m_answered = false;
};

}

std::expected<void, std::string> GtkBackendImpl::create_window(const WindowSpec& spec)
{
    // Checked here, so a window that cannot be made never starts a host.
    if (spec.label.empty())
        return std::unexpected(std::string("A window needs a non-empty label"));
    if (!(spec.width >= 1 && spec.height >= 1 && spec.width <= 32767 && spec.height <= 32767))
        return std::unexpected(fmt::format("Window size {} x {} is out of range", spec.width, spec.height));
    if (m_host && m_host->windows.contains(spec.label))
        return std::unexpected(fmt::format("A window with label '{}' already exists", spec.label));

    auto deadline = std::chrono::steady_clock::now() + CREATE_LIMIT;
    if (!m_host)
        start_host();
    auto window = m_next_window++;
    (void)m_host->channel->send(protocol::make_frame(protocol::Kind::Create,
        { { "window", window }, { "label", spec.label }, { "route", spec.route }, { "title", spec.title },
            { "width", spec.width }, { "height", spec.height }, { "resizable", spec.resizable },
            { "focused", spec.focused } }));
    if (auto greeted = greet_host(deadline); !greeted)
        return std::unexpected(greeted.error());

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto answer = m_host->channel->wait_for(
        [window](const protocol::Frame& frame) {
            // A broken one is left to `host_frame`, which reports it.
            return frame.kind() == protocol::Kind::Created && protocol::check_frame(frame)
                && frame.get<std::uint64_t>("window") == window;
        },
        left);
    if (!answer) {
        host_lost(fmt::format("no answer to a new window: {}", answer.error()), Report::FromLoop);
        return std::unexpected(
            fmt::format("The web-view host did not make window '{}': {}", spec.label, answer.error()));
    }
    if (auto error = answer->get_optional<std::string>("error")) {
        retire_host_if_idle();
        return std::unexpected(std::move(*error));
    }
    m_host->windows.emplace(spec.label, window);
    return {};
}

std::expected<void, std::string> GtkBackendImpl::window_not_found(const std::string& label) const
{
    return std::unexpected(fmt::format("Window '{}' not found", label));
}

std::optional<std::uint64_t> GtkBackendImpl::window_id(const std::string& label) const
{
    if (!m_host)
        return std::nullopt;
    auto found = m_host->windows.find(label);
    return found == m_host->windows.end() ? std::nullopt : std::optional(found->second);
}

std::expected<void, std::string> GtkBackendImpl::send_to_window(const std::string& label, protocol::Kind kind)
{
    auto window = window_id(label);
    if (!window)
        return window_not_found(label);
    (void)m_host->channel->send(protocol::make_frame(kind, { { "window", *window } }));
    return {};
}

std::expected<void, std::string> GtkBackendImpl::unminimize_window(const std::string& label)
{
    return send_to_window(label, protocol::Kind::Unminimize);
}

std::expected<void, std::string> GtkBackendImpl::show_window(const std::string& label)
{
    return send_to_window(label, protocol::Kind::Show);
}

std::expected<void, std::string> GtkBackendImpl::focus_window(const std::string& label)
{
    return send_to_window(label, protocol::Kind::Focus);
}

std::expected<void, std::string> GtkBackendImpl::destroy_window(const std::string& label)
{
    if (auto sent = send_to_window(label, protocol::Kind::Destroy); !sent)
        return sent;
    // Forgotten now, so the host's own report of it finds nothing; the label is free at once.
    m_host->windows.erase(label);
    if (m_callbacks.on_window_destroyed)
        m_callbacks.on_window_destroyed(label);
    retire_host_if_idle();
    return {};
}

void GtkBackendImpl::evaluate_script(const std::string& label, const std::string& script)
{
    auto window = window_id(label);
    if (!window) {
        LOG.debug("No window '{}' to run a script in", label);
        return;
    }
    if (auto sent = m_host->channel->send(
            protocol::make_frame(protocol::Kind::Script, { { "window", *window } }, protocol::to_bytes(script)));
        !sent)
        LOG.error("Cannot run a script in window '{}': {}", label, sent.error());
}

void GtkBackendImpl::snapshot_window(const std::string& label, SnapshotDone done)
{
    auto window = window_id(label);
    if (!window) {
        done(std::unexpected(window_not_found(label).error()));
        return;
    }
    auto id = m_next_snapshot++;
    m_host->snapshots.emplace(id, std::move(done));
    (void)m_host->channel->send(
        protocol::make_frame(protocol::Kind::SnapshotRequest, { { "snapshot", id }, { "window", *window } }));
}

void GtkBackendImpl::host_frame(protocol::Frame frame)
{
    if (!m_host)
        return;
    auto kind = frame.kind();
    if (!kind) {
        LOG.warn("The web-view host sent a \"{}\" frame, which nothing here reads", frame.type());
        return;
    }
    if (auto checked = protocol::check_frame(frame); !checked) {
        LOG.error("The web-view host broke the protocol with {}; the frame is refused", checked.error());
        return;
    }
    switch (*kind) {
    case protocol::Kind::Destroyed:
        host_window_destroyed(frame.get<std::uint64_t>("window"));
        break;
    case protocol::Kind::Call:
        host_page_call(frame);
        break;
    case protocol::Kind::AssetRequest:
        host_asset_request(frame);
        break;
    case protocol::Kind::Log:
        if (auto level = frame.get<int>("level");
            level > int(platform::log::Level::Off) && level <= int(platform::log::Level::Trace))
            platform::log::bridge::deliver(
                platform::log::Level(level), frame.get<std::string>("target"), frame.body_text());
        break;
    case protocol::Kind::SnapshotResponse:
        host_snapshot(std::move(frame));
        break;
    case protocol::Kind::Created:
        // It answers a window whose wait gave up; the host has it and will be told nothing more.
        break;
    default:
        LOG.warn("The web-view host sent a \"{}\" frame, which nothing here reads", frame.type());
        break;
    }
}

void GtkBackendImpl::host_window_destroyed(std::uint64_t window)
{
    const std::string* label = m_host->label_of(window);
    if (!label)
        return;
    std::string gone = *label;
    m_host->windows.erase(gone);
    if (m_callbacks.on_window_destroyed)
        m_callbacks.on_window_destroyed(gone);
    retire_host_if_idle();
}

void GtkBackendImpl::host_page_call(const protocol::Frame& frame)
{
    auto call = frame.get<std::uint64_t>("call");
    auto reply = std::make_shared<ForwardedReply>(m_queue, m_host->channel, call);
    const std::string* label = m_host->label_of(frame.get<std::uint64_t>("window"));
    if (!label) {
        reply->answer(false, R"("The window is gone")");
        return;
    }
    if (!m_callbacks.on_page_message) {
        reply->answer(false, R"("Nothing answers page messages")");
        return;
    }
    // Copies: the callback may destroy the window and replace the callbacks.
    std::string window_label = *label;
    auto callback = m_callbacks.on_page_message;
    callback(window_label, frame.get<std::string>("uri"), frame.body_text(),
        [reply = std::move(reply)](bool ok, std::string json_text) { reply->answer(ok, std::move(json_text)); });
}

void GtkBackendImpl::host_asset_request(const protocol::Frame& frame)
{
    auto request = frame.get<std::uint64_t>("request");
    AssetResponse response { 404, "text/plain", {} };
    if (m_callbacks.serve_asset)
        response = m_callbacks.serve_asset(frame.get<std::string>("path"));
    auto channel = m_host->channel;
    auto answer = [&](AssetResponse& r) {
        return channel->send(protocol::make_frame(protocol::Kind::AssetResponse,
            { { "request", request }, { "status", r.status }, { "content_type", r.content_type } }, std::move(r.body)));
    };
    if (auto sent = answer(response); !sent) {
        LOG.error("Cannot serve an asset to the web view: {}", sent.error());
        AssetResponse failed { 500, "text/plain", {} };
        (void)answer(failed);
    }
}

void GtkBackendImpl::host_snapshot(protocol::Frame frame)
{
    auto found = m_host->snapshots.find(frame.get<std::uint64_t>("snapshot"));
    if (found == m_host->snapshots.end())
        return;
    auto done = std::move(found->second);
    m_host->snapshots.erase(found);
    if (auto error = frame.get_optional<std::string>("error")) {
        done(std::unexpected(std::move(*error)));
        return;
    }
    // Without an error the size is due; a missing one fails the check below like a wrong one.
    WindowSnapshot snapshot { frame.get_optional<int>("width").value_or(0),
        frame.get_optional<int>("height").value_or(0), {} };
    if (snapshot.width <= 0 || snapshot.height <= 0
        || frame.body.size() != std::size_t(snapshot.width) * std::size_t(snapshot.height) * 4) {
        done(std::unexpected(std::string("the snapshot's pixels do not match its size")));
        return;
    }
    snapshot.pixels.resize(frame.body.size() / 4);
    std::memcpy(snapshot.pixels.data(), frame.body.data(), frame.body.size());
    done(std::move(snapshot));
}

}
