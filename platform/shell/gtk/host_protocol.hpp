// The wire format between the GTK backend and its web-view host process (host/main.cpp, started through
// webview_launcher.hpp): a stream of frames over one private socketpair.
//
// A frame is an 8-byte prefix (header length, body length; 32-bit little-endian each), a JSON object as header
// (its "type" names the frame's kind), then the body as raw bytes (asset bodies, page texts, log messages, pixels).
// `KINDS` below lists every kind: which way it goes, the header fields it carries and what its body holds. The first
// frame each side sends is "hello" with `VERSION`; a peer of another build speaks another version and is refused. A
// frame that lacks a field its kind requires, or carries a field of another type, breaks the protocol: the reader
// logs it and acts on nothing in it (`check_frame`).
//
// Model: pure functions and a reader that owns only its buffer; any thread, no locks.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::gtk::host_protocol {

// Change whenever a frame's meaning changes; both ends are built from one tree and ship together.
inline constexpr int VERSION = 2;
inline constexpr std::size_t PREFIX_BYTES = 8;
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t(1) << 20;
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t(64) << 20;

enum class Kind : std::uint8_t {
    Hello,
    Create,
    Created,
    Unminimize,
    Show,
    Focus,
    Destroy,
    Destroyed,
    Script,
    Call,
    Reply,
    AssetRequest,
    AssetResponse,
    Icon,
    SnapshotRequest,
    SnapshotResponse,
    Log,
};

enum class Direction : std::uint8_t { AppToHost, HostToApp, Both };

enum class FieldType : std::uint8_t {
    // Windows, calls, requests and snapshots: a non-negative integer the sender chose.
    Id,
    Integer,
    Number,
    Boolean,
    Text,
};

enum class Presence : std::uint8_t { Required, Optional };

struct FieldSpec {
    std::string_view name;
    FieldType type = FieldType::Id;
    Presence presence = Presence::Required;
};

inline constexpr std::size_t MAX_FIELDS = 8;

struct KindSpec {
    Kind kind;
    std::string_view name;
    Direction direction;
    // Unused places have an empty name.
    std::array<FieldSpec, MAX_FIELDS> fields;
    std::string_view body;
};

namespace table {
using enum FieldType;
inline constexpr Presence OPTIONAL = Presence::Optional;
}

// Indexed by `Kind`.
inline constexpr std::array<KindSpec, 17> KINDS { {
    // The first frame of either side. Only the application's carries "log_level" (what the host forwards; none: it
    // forwards nothing) and, when a default window icon is set, its size.
    { Kind::Hello, "hello", Direction::Both,
        { { { "protocol", table::Integer }, { "log_level", table::Integer, table::OPTIONAL },
            { "icon_width", table::Integer, table::OPTIONAL }, { "icon_height", table::Integer, table::OPTIONAL } } },
        "the default window icon as RGBA pixels (application only; may be empty)" },
    // A new window; answered by "created".
    { Kind::Create, "create", Direction::AppToHost,
        { { { "window", table::Id }, { "label", table::Text }, { "route", table::Text }, { "title", table::Text },
            { "width", table::Number }, { "height", table::Number }, { "resizable", table::Boolean },
            { "focused", table::Boolean } } },
        "empty" },
    // "error" says why the window could not be made; without it, the window exists.
    { Kind::Created, "created", Direction::HostToApp,
        { { { "window", table::Id }, { "error", table::Text, table::OPTIONAL } } }, "empty" },
    { Kind::Unminimize, "unminimize", Direction::AppToHost, { { { "window", table::Id } } }, "empty" },
    { Kind::Show, "show", Direction::AppToHost, { { { "window", table::Id } } }, "empty" },
    { Kind::Focus, "focus", Direction::AppToHost, { { { "window", table::Id } } }, "empty" },
    { Kind::Destroy, "destroy", Direction::AppToHost, { { { "window", table::Id } } }, "empty" },
    // The window is gone, whatever destroyed it.
    { Kind::Destroyed, "destroyed", Direction::HostToApp, { { { "window", table::Id } } }, "empty" },
    { Kind::Script, "script", Direction::AppToHost, { { { "window", table::Id } } }, "the script's text" },
    // A page's call; answered by "reply" with the same "call".
    { Kind::Call, "call", Direction::HostToApp,
        { { { "call", table::Id }, { "window", table::Id }, { "uri", table::Text } } }, "the text the page posted" },
    { Kind::Reply, "reply", Direction::AppToHost, { { { "call", table::Id }, { "ok", table::Boolean } } },
        "the answer's value (ok) or error as JSON text" },
    // An app-scheme request; answered by "asset-response" with the same "request".
    { Kind::AssetRequest, "asset-request", Direction::HostToApp,
        { { { "request", table::Id }, { "path", table::Text } } }, "empty" },
    { Kind::AssetResponse, "asset-response", Direction::AppToHost,
        { { { "request", table::Id }, { "status", table::Integer }, { "content_type", table::Text } } },
        "the asset's bytes" },
    // A new default window icon.
    { Kind::Icon, "icon", Direction::AppToHost,
        { { { "icon_width", table::Integer }, { "icon_height", table::Integer } } }, "the icon as RGBA pixels" },
    // What a window shows; answered by "snapshot-response" with the same "snapshot".
    { Kind::SnapshotRequest, "snapshot-request", Direction::AppToHost,
        { { { "snapshot", table::Id }, { "window", table::Id } } }, "empty" },
    // Either "error" or the pixels' "width" and "height".
    { Kind::SnapshotResponse, "snapshot-response", Direction::HostToApp,
        { { { "snapshot", table::Id }, { "error", table::Text, table::OPTIONAL },
            { "width", table::Integer, table::OPTIONAL }, { "height", table::Integer, table::OPTIONAL } } },
        "32-bit ARGB pixels, premultiplied, rows top to bottom (none with an error)" },
    // A record the host logged, for the application's dispatcher; "level" as `platform::log::Level`.
    { Kind::Log, "log", Direction::HostToApp, { { { "level", table::Integer }, { "target", table::Text } } },
        "the message" },
} };

static_assert(KINDS.size() == std::size_t(Kind::Log) + 1 && [] {
    for (std::size_t i = 0; i < KINDS.size(); ++i)
        if (KINDS[i].kind != Kind(i))
            return false;
    return true;
}());

[[nodiscard]] constexpr const KindSpec& spec_of(Kind kind)
{
    return KINDS[std::size_t(kind)];
}

// The kind of that name; nullopt for a name no kind has.
[[nodiscard]] std::optional<Kind> kind_named(std::string_view name);

struct Frame {
    nlohmann::json header = nlohmann::json::object();
    std::vector<std::uint8_t> body;

    [[nodiscard]] std::string type() const;
    // Nullopt when the type names no kind.
    [[nodiscard]] std::optional<Kind> kind() const;
    [[nodiscard]] std::string body_text() const { return { body.begin(), body.end() }; }
    // A field that `check_frame` has found; throws when it is absent or of another type.
    template<typename T>
    [[nodiscard]] T get(const char* name) const
    {
        return header.at(name).get<T>();
    }
    // A field the kind's table marks optional.
    template<typename T>
    [[nodiscard]] std::optional<T> get_optional(const char* name) const
    {
        auto found = header.find(name);
        return found == header.end() ? std::nullopt : std::optional<T>(found->get<T>());
    }
};

[[nodiscard]] Frame make_frame(
    Kind kind, nlohmann::json fields = nlohmann::json::object(), std::vector<std::uint8_t> body = {});
// A frame of any type, for tests of the stream itself.
[[nodiscard]] Frame make_frame(
    std::string_view type, nlohmann::json fields = nlohmann::json::object(), std::vector<std::uint8_t> body = {});
[[nodiscard]] std::vector<std::uint8_t> to_bytes(std::string_view text);

// Whether `frame` is of a known kind and carries every field its kind requires, each field of the kind with its type;
// the error names the kind and the field. Fields the kind does not list are let through.
[[nodiscard]] std::expected<void, std::string> check_frame(const Frame& frame);

// The bytes of `frame` on the wire; an error when it is larger than the limits above.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode(const Frame& frame);

// Cuts a byte stream into frames, however the stream was split when it was read.
class FrameReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole frame; nullopt while more bytes are needed. A frame over the limits or with a header that is not
    // a JSON object with a "type" breaks the stream: this and every later call return the error.
    [[nodiscard]] std::expected<std::optional<Frame>, std::string> next();
    // Bytes received but not yet handed out as frames.
    [[nodiscard]] std::size_t buffered() const { return m_buffer.size() - m_offset; }

private:
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_offset = 0;
    std::string m_error;
};

// The first frame of either side; `fields` are added to it.
[[nodiscard]] Frame hello(nlohmann::json fields = nlohmann::json::object());
// Whether `frame` is a hello of this build; the error says what the peer sent instead.
[[nodiscard]] std::expected<void, std::string> check_hello(const Frame& frame);

}
