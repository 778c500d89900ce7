// The channel between the GTK backend and its web-view host: frames cut out of a stream however it was split, limits
// and broken headers refused, the hello's version checked, frames without the fields their kind needs refused; and the
// GLib channel that waits for one frame while keeping the others, in order, for the loop.
#include "platform/shell/gtk/host_channel.hpp"
#include "platform/shell/gtk/host_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace platform::shell::gtk;
using namespace platform::shell::gtk::host_protocol;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> wire(const Frame& frame)
{
    auto bytes = encode(frame);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(std::vector<std::uint8_t> {});
}

std::vector<std::uint8_t> big_body(std::size_t size)
{
    std::vector<std::uint8_t> body(size);
    for (std::size_t i = 0; i < size; ++i)
        body[i] = std::uint8_t(i * 7 + i / 251);
    return body;
}

std::vector<std::uint8_t> prefix(std::uint32_t header, std::uint32_t body)
{
    std::vector<std::uint8_t> out;
    for (auto value : { header, body })
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(std::uint8_t(value >> shift));
    return out;
}

}

TEST(HostProtocol, FramesComeOutWholeAndInOrderHoweverTheStreamIsSplit)
{
    std::vector<Frame> sent { make_frame(Kind::Call, { { "call", 1 }, { "uri", "app://localhost/é" } }, to_bytes("{}")),
        make_frame(Kind::AssetResponse, { { "request", 2 } }, big_body(500 * 1024)),
        make_frame(Kind::Destroyed, { { "window", 3 } }) };
    std::vector<std::uint8_t> stream;
    for (const auto& frame : sent) {
        auto bytes = wire(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // One byte at a time, odd chunks that cut prefixes and headers, and the whole stream at once.
    for (std::size_t chunk : { std::size_t(1), std::size_t(3), std::size_t(4093), stream.size() }) {
        SCOPED_TRACE(chunk);
        FrameReader reader;
        std::vector<Frame> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            reader.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
            for (;;) {
                auto frame = reader.next();
                ASSERT_TRUE(frame) << frame.error();
                if (!*frame)
                    break;
                got.push_back(std::move(**frame));
            }
        }
        ASSERT_EQ(got.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(got[i].header, sent[i].header) << i;
            EXPECT_EQ(got[i].body, sent[i].body) << i;
        }
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(HostProtocol, OversizeFramesAndBrokenHeadersBreakTheStream)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    auto with = [](std::vector<std::uint8_t> head, std::string_view rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    std::vector<Case> cases {
        { "body over the limit", prefix(2, std::uint32_t(MAX_BODY_BYTES + 1)) },
        { "header over the limit", prefix(std::uint32_t(MAX_HEADER_BYTES + 1), 0) },
        { "header not JSON", with(prefix(5, 0), "{oops") },
        { "header not an object", with(prefix(2, 0), "[]") },
        { "header without a type", with(prefix(2, 0), "{}") },
    };
    for (auto& c : cases) {
        FrameReader reader;
        reader.feed(c.bytes);
        // A good frame after the broken one is never handed out.
        reader.feed(wire(make_frame(Kind::Destroyed)));
        auto frame = reader.next();
        EXPECT_FALSE(frame) << c.what;
        EXPECT_FALSE(reader.next()) << c.what;
    }
    // A frame that cannot be sent is refused before anything is written.
    EXPECT_FALSE(encode(make_frame(Kind::AssetResponse, {}, std::vector<std::uint8_t>(MAX_BODY_BYTES + 1))));
}

TEST(HostProtocol, OnlyAHelloOfThisVersionIsAccepted)
{
    EXPECT_TRUE(check_hello(hello({ { "log_level", 3 } })));
    struct Case {
        const char* what;
        Frame frame;
        std::string error;
    };
    std::vector<Case> cases {
        { "another version", make_frame(Kind::Hello, { { "protocol", VERSION + 1 } }),
            "it speaks protocol " + std::to_string(VERSION + 1) + ", this build " + std::to_string(VERSION) },
        { "version as text", make_frame(Kind::Hello, { { "protocol", std::to_string(VERSION) } }),
            "its hello names no protocol version" },
        { "no version", make_frame(Kind::Hello), "its hello names no protocol version" },
        { "not a hello", make_frame(Kind::Created, { { "protocol", VERSION } }),
            "it sent \"created\" instead of its hello" },
    };
    for (const auto& c : cases) {
        auto checked = check_hello(c.frame);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), c.error) << c.what;
    }
}

TEST(HostProtocol, EveryKindHasOneNameAndTheTwoWayKindsAreNamedByTheirRole)
{
    std::set<std::string_view> names;
    for (const auto& spec : KINDS) {
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        EXPECT_EQ(kind_named(spec.name), spec.kind) << spec.name;
    }
    // Requests and their answers go opposite ways under names of their own.
    for (auto [request, response] :
        { std::pair(Kind::AssetRequest, Kind::AssetResponse), std::pair(Kind::SnapshotRequest, Kind::SnapshotResponse),
            std::pair(Kind::Call, Kind::Reply), std::pair(Kind::Create, Kind::Created) }) {
        EXPECT_NE(spec_of(request).direction, spec_of(response).direction) << spec_of(request).name;
        EXPECT_NE(spec_of(request).direction, Direction::Both) << spec_of(request).name;
    }
    EXPECT_EQ(kind_named("asset"), std::nullopt);
    EXPECT_EQ(kind_named("snapshot"), std::nullopt);
}

TEST(HostProtocol, AFrameWithoutAFieldItsKindNeedsOrWithAFieldOfAnotherTypeIsRefused)
{
    const json create { { "window", 1 }, { "label", "main" }, { "route", "" }, { "title", "t" }, { "width", 420 },
        { "height", 300.5 }, { "resizable", false }, { "focused", true } };
    auto without = [](json fields, const char* name) {
        fields.erase(name);
        return fields;
    };
    auto with = [](json fields, const char* name, json value) {
        fields[name] = std::move(value);
        return fields;
    };
    struct Case {
        Frame frame;
        std::string error;
    };
    std::vector<Case> cases {
        { make_frame(Kind::Create, without(create, "width")), R"(a frame of kind "create" without its "width" field)" },
        { make_frame(Kind::Create, with(create, "width", "800")),
            R"(a frame of kind "create" whose "width" field is not a number)" },
        { make_frame(Kind::Create, with(create, "focused", 1)),
            R"(a frame of kind "create" whose "focused" field is not true or false)" },
        { make_frame(Kind::Create, with(create, "window", -1)),
            R"(a frame of kind "create" whose "window" field is not an id (a non-negative integer))" },
        { make_frame(Kind::Destroyed), R"(a frame of kind "destroyed" without its "window" field)" },
        { make_frame(Kind::Log, { { "target", "t" } }, to_bytes("m")),
            R"(a frame of kind "log" without its "level" field)" },
        { make_frame(Kind::Log, { { "level", 1.5 }, { "target", "t" } }),
            R"(a frame of kind "log" whose "level" field is not an integer)" },
        { make_frame(Kind::AssetResponse, { { "request", 2 }, { "status", 200 } }),
            R"(a frame of kind "asset-response" without its "content_type" field)" },
        { make_frame(Kind::Call, { { "call", 3 }, { "window", 1 }, { "uri", 7 } }),
            R"(a frame of kind "call" whose "uri" field is not text)" },
        // An optional field, when present, still has its type.
        { make_frame(Kind::Created, { { "window", 1 }, { "error", false } }),
            R"(a frame of kind "created" whose "error" field is not text)" },
        { make_frame(Kind::Hello, { { "protocol", VERSION }, { "log_level", "3" } }),
            R"(a frame of kind "hello" whose "log_level" field is not an integer)" },
        // The names these kinds had before they were split by direction.
        { make_frame("asset", { { "request", 2 } }), R"(a frame of the unknown kind "asset")" },
        { make_frame("snapshot", { { "snapshot", 2 } }), R"(a frame of the unknown kind "snapshot")" },
    };
    for (const auto& c : cases) {
        auto checked = check_frame(c.frame);
        ASSERT_FALSE(checked) << c.frame.header.dump();
        EXPECT_EQ(checked.error(), c.error);
    }

    // Whole frames pass, with their optional fields or without them, and fields no kind lists are let through.
    for (const auto& frame : { make_frame(Kind::Create, create), make_frame(Kind::Created, { { "window", 1 } }),
             make_frame(Kind::Created, { { "window", 1 }, { "error", "no" } }),
             make_frame(Kind::SnapshotResponse, { { "snapshot", 4 }, { "error", "gone" } }),
             make_frame(Kind::SnapshotResponse, { { "snapshot", 4 }, { "width", 2 }, { "height", 1 } }),
             make_frame(Kind::Log, { { "level", 2 }, { "target", "t" }, { "extra", true } }), hello(),
             hello({ { "log_level", 3 }, { "icon_width", 1 }, { "icon_height", 1 } }) }) {
        auto checked = check_frame(frame);
        EXPECT_TRUE(checked) << frame.header.dump() << ": " << checked.error();
    }
    // Ids survive the wire: a field read back is the one sent.
    FrameReader reader;
    reader.feed(wire(make_frame(Kind::Create, create)));
    auto read = reader.next();
    ASSERT_TRUE(read && *read);
    ASSERT_TRUE(check_frame(**read));
    EXPECT_EQ((*read)->get<std::uint64_t>("window"), 1u);
    EXPECT_EQ((*read)->get<double>("width"), 420.0);
    EXPECT_EQ((*read)->get_optional<std::string>("error"), std::nullopt);
}

// The peer writes from a thread in small pieces with pauses, so the channel sees partial frames; it waits for the
// last frame while the first ones are kept, then the loop hands those out in order, then reports the hang-up.
TEST(HostChannel, WaitingForOneFrameKeepsTheOthersForTheLoopInOrder)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<std::string> handed;
    std::vector<std::string> closed;
    auto channel = HostChannel::open(ends[0],
        { [&](Frame frame) { handed.push_back(frame.header.value("name", "")); },
            [&](const std::string& reason) { closed.push_back(reason); } });

    auto body = big_body(2 * 1024 * 1024);
    std::vector<std::uint8_t> stream;
    for (const char* name : { "one", "two", "three" }) {
        auto bytes
            = wire(make_frame("note", { { "name", name } }, std::string_view(name) == "three" ? body : to_bytes(name)));
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    std::thread peer([&] {
        for (std::size_t at = 0; at < stream.size();) {
            auto piece = std::min<std::size_t>(at < 100 ? 7 : 300000, stream.size() - at);
            auto written = ::write(ends[1], stream.data() + at, piece);
            if (written <= 0)
                break;
            at += std::size_t(written);
            std::this_thread::sleep_for(2ms);
        }
        ::close(ends[1]);
    });

    auto third = channel->wait_for([](const Frame& frame) { return frame.header.value("name", "") == "three"; }, 10s);
    peer.join();
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(third->body, body);
    EXPECT_TRUE(handed.empty()) << "frames were handed out during the wait";

    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (closed.empty() && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(handed, (std::vector<std::string> { "one", "two" }));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(channel->is_closed());

    // A wait on a channel whose peer is gone fails at once instead of waiting out its limit.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel->wait_for([](const Frame&) { return true; }, 120s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

// Frames larger than the socket's buffer go out from the loop without blocking the sender.
TEST(HostChannel, LargeFramesAreWrittenFromTheLoopWithoutBlocking)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::vector<Frame> received;
    auto sender = HostChannel::open(ends[0], {});
    auto receiver = HostChannel::open(ends[1], { [&](Frame frame) { received.push_back(std::move(frame)); }, {} });
    auto body = big_body(3 * 1024 * 1024);
    // Nothing reads until the loop runs below, so a send that blocked on the full socket would never return.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender->send(make_frame(Kind::AssetResponse, { { "request", i } }, body)));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.size() < 3 && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE);
    ASSERT_EQ(received.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(received[std::size_t(i)].header["request"], i);
        EXPECT_EQ(received[std::size_t(i)].body, body);
    }
}
