// Frames that lack a field their kind requires, or carry one of another type, at both ends of the web-view host's
// channel: each end logs the kind and the field and acts on nothing in the frame, instead of reading a default.
#include "driver.hpp"

#include "platform/log/capture.hpp"
#include "platform/shell/gtk/host_protocol.hpp"
#include "platform/shell/gtk/webview_launcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform::shell;
using namespace platform::shell::gtk;
using namespace platform::shell::gtk::testing;
namespace protocol = platform::shell::gtk::host_protocol;

namespace {

// Matches only when the level and the whole message are equal; a record that merely contains the
// text does not count.
bool has_record(
    const std::vector<platform::log::CapturedRecord>& records, platform::log::Level level, const std::string& message)
{
    return std::ranges::any_of(records, [&](const auto& r) { return r.level == level && r.message == message; });
}

}

// The backend starts a host built to send broken frames. Each must be logged as an Error and leave
// no trace in the window or page callbacks.
TEST(HostFrames, TheApplicationRefusesAndLogsBrokenFramesFromTheHost)
{
    // Capture is installed and emptied before the backend exists, so the records checked below
    // come only from this test.
    platform::log::install_capture();
    platform::log::clear_captured_records();
    TempDir dir;
    auto made = make_gtk_backend({ "bph-host-frames-test", dir.path(), BPH_BROKEN_FRAMES_WEBVIEW_HOST_PATH });
    ASSERT_TRUE(made) << made.error();
    auto& backend = **made;
    std::vector<std::string> destroyed, page_messages;
    // The callbacks are set by position: one records the labels of destroyed windows, one the
    // labels of page messages, and the other two are left empty.
    backend.set_callbacks({ {}, [&](const std::string& label) { destroyed.push_back(label); },
        [&](const std::string& label, const std::string&, const std::string&, PageReply) {
            page_messages.push_back(label);
        },
        {} });

    bool in_time = drive(backend, [&](Driver& driver) {
        ASSERT_EQ(driver.on_main([&] {
            return backend.create_window({ "main", "", "t", 100, 100, false, true }).has_value();
        }),
            std::optional(true));
        // The host's last frame is a record of its own; everything before it has been read once it is logged.
        ASSERT_TRUE(driver.wait_until(
            [&] { return has_record(platform::log::captured_records(), platform::log::Level::Warn, "DONE_MESSAGE"); },
            10000ms));
        // This snapshot is taken after DONE_MESSAGE is seen, so the errors for every frame before
        // it are already in it.
        auto records = platform::log::captured_records();
        // Each broken frame needs its own Error record in exactly this wording, naming the frame's
        // kind and field.
        for (const char* broken : {
                 R"(a frame of kind "destroyed" without its "window" field)",
                 R"(a frame of kind "destroyed" whose "window" field is not an id (a non-negative integer))",
                 R"(a frame of kind "log" without its "level" field)",
                 R"(a frame of kind "call" without its "uri" field)",
             })
            EXPECT_TRUE(has_record(records, platform::log::Level::Error,
                fmt::format("The web-view host broke the protocol with {}; the frame is refused", broken)))
                << broken;
        // No record may carry this text, so the content of a refused frame never reaches the log.
        EXPECT_FALSE(std::ranges::any_of(records, [](const auto& r) { return r.message == "NEVER DELIVERED"; }));
        // Nothing was read from them: the window lives on and no page called.
        EXPECT_TRUE(driver.on_main([&] { return destroyed.empty() && page_messages.empty(); }).value_or(false));
        // This is the only destroy, so `destroyed` holding just "main" afterwards shows that the
        // broken "destroyed" frames fired nothing.
        ASSERT_EQ(driver.on_main([&] { return backend.destroy_window("main").has_value(); }), std::optional(true));
    });
    // Once `drive` has returned the loop is stopped, so the vectors that its callbacks filled can
    // be read here.
    ASSERT_TRUE(in_time);
    EXPECT_EQ(destroyed, std::vector<std::string> { "main" });
    EXPECT_TRUE(page_messages.empty());
}

// The test plays the application against the real host over a socket pair.
TEST(HostFrames, TheHostRefusesBrokenFramesFromTheApplicationAndReportsThem)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    WebViewLauncher launcher(BPH_WEBVIEW_HOST_PATH);
    // The host gets `ends[1]`; this process closes its own copy so that a read on `ends[0]` sees
    // end of stream once the host is gone.
    auto pid = launcher.start(ends[1], "bph-host-frames-test");
    ::close(ends[1]);
    ASSERT_TRUE(pid) << pid.error();

    auto send = [&](const protocol::Frame& frame) {
        auto bytes = protocol::encode(frame);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(::write(ends[0], bytes->data(), bytes->size()), ssize_t(bytes->size()));
    };
    // The hello must come first.
    send(protocol::hello({ { "log_level", int(platform::log::Level::Warn) } }));
    // A window without its width, one to show named by text, then a well-formed request whose answer ends the test.
    send(protocol::make_frame(protocol::Kind::Create,
        { { "window", 1 }, { "label", "main" }, { "route", "" }, { "title", "t" }, { "height", 100 },
            { "resizable", false }, { "focused", true } }));
    // The window id is sent as text, not as an integer, so the host should refuse this frame.
    send(protocol::make_frame(protocol::Kind::Show, { { "window", "1" } }));
    // Window 42 was never made, but any answer is a SnapshotResponse. Its arrival marks that the
    // host has handled the frames sent before it.
    send(protocol::make_frame(protocol::Kind::SnapshotRequest, { { "snapshot", 9 }, { "window", 42 } }));

    std::vector<protocol::Frame> received;
    protocol::FrameReader reader;
    auto answered = [&] {
        return std::ranges::any_of(
            received, [](const auto& frame) { return frame.kind() == protocol::Kind::SnapshotResponse; });
    };
    // Each poll waits at most 100 ms, so the 20 s deadline is checked even while the host sends
    // nothing.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answered() && std::chrono::steady_clock::now() < deadline) {
        pollfd readable { ends[0], POLLIN, 0 };
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        std::uint8_t chunk[4096];
        auto got = ::read(ends[0], chunk, sizeof chunk);
        // Zero means the host hung up; a negative result is a read error. Either one ends the
        // wait.
        if (got <= 0)
            break;
        reader.feed(std::span(chunk, std::size_t(got)));
        while (auto frame = reader.next()) {
            // An empty result means no whole frame is buffered yet, so the loop reads more.
            if (!*frame)
                break;
            received.push_back(std::move(**frame));
        }
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) { }

    ASSERT_TRUE(answered()) << "the host never answered the snapshot request";
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(protocol::check_hello(received.front()));
    std::vector<std::string> errors;
    for (const auto& frame : received) {
        // A Created frame would mean the create without a width made a window.
        EXPECT_NE(frame.kind(), protocol::Kind::Created) << "a window was made without its width";
        // The bodies of the host's Error log frames are collected in the order they arrived.
        if (frame.kind() == protocol::Kind::Log && frame.header.value("level", 0) == int(platform::log::Level::Error))
            errors.push_back(frame.body_text());
    }
    // Exactly these two errors, in this order: the unknown window 42 must add no Error.
    EXPECT_EQ(errors,
        (std::vector<std::string> {
            R"(The application broke the protocol with a frame of kind "create" without its "width" field; the frame )"
            R"(is refused)",
            R"(The application broke the protocol with a frame of kind "show" whose "window" field is not an id (a )"
            R"(non-negative integer); the frame is refused)" }));
    // The host must end normally, with status 0, after the hang-up.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
