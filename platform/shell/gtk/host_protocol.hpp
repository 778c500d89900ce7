// The wire format between the GTK backend and its web-view host process (host/main.cpp, started through
// webview_launcher.hpp): a stream of frames over one private socketpair.
//
// A frame is an 8-byte prefix (header length, body length; 32-bit little-endian each), a JSON object as header
// (its "type" names the frame), then the body as raw bytes (asset bodies, page texts, log messages, pixels). The
// first frame each side sends is "hello" with `VERSION`; a peer of another build speaks another version and is refused.
//
// Model: pure functions and a reader that owns only its buffer; any thread, no locks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::shell::gtk::host_protocol {

// Change whenever a frame's meaning changes; both ends are built from one tree and ship together.
inline constexpr int VERSION = 1;
inline constexpr std::size_t PREFIX_BYTES = 8;
inline constexpr std::size_t MAX_HEADER_BYTES = std::size_t(1) << 20;
inline constexpr std::size_t MAX_BODY_BYTES = std::size_t(64) << 20;

struct Frame {
    nlohmann::json header = nlohmann::json::object();
    std::vector<std::uint8_t> body;

    [[nodiscard]] std::string type() const;
    [[nodiscard]] std::string body_text() const { return { body.begin(), body.end() }; }
    // The header's field `name` as a T; `fallback` when it is missing or of another type.
    template<typename T>
    [[nodiscard]] T field(const char* name, T fallback) const
    {
        auto found = header.find(name);
        if (found == header.end())
            return fallback;
        try {
            return found->get<T>();
        } catch (const nlohmann::json::exception&) {
            return fallback;
        }
    }
};

[[nodiscard]] Frame make_frame(
    std::string_view type, nlohmann::json fields = nlohmann::json::object(), std::vector<std::uint8_t> body = {});
[[nodiscard]] std::vector<std::uint8_t> to_bytes(std::string_view text);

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
