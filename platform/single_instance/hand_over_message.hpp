// The message a second launch sends to the running instance, and its framing on the socket.
//
// A frame is the magic "SIH1", the payload length as a 32-bit big-endian number, then the payload: the argument count,
// each argument, and the working directory, every string as a 32-bit big-endian length followed by its bytes. Strings
// are bytes as the second process saw them; nothing is re-encoded. Pure functions, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::single_instance {

struct HandOver {
    std::vector<std::string> arguments;
    std::string working_directory;
    bool operator==(const HandOver&) const = default;
};

inline constexpr std::size_t FRAME_HEADER_SIZE = 8;
// Far above any real command line of this application, small enough that a peer cannot make us allocate much.
inline constexpr std::uint32_t MAX_PAYLOAD_SIZE = 1024 * 1024;

// The acknowledgement the running instance sends once it has read a well-formed message.
inline constexpr char HAND_OVER_ACK = 'K';

// The whole frame, header included; an error when the payload would exceed MAX_PAYLOAD_SIZE.
[[nodiscard]] std::expected<std::string, std::string> encode_hand_over(const HandOver& hand_over);
// The payload length announced by a header; an error for a wrong magic or a length over MAX_PAYLOAD_SIZE.
[[nodiscard]] std::expected<std::uint32_t, std::string> decode_frame_header(std::string_view header);
[[nodiscard]] std::expected<HandOver, std::string> decode_hand_over_payload(std::string_view payload);

}
