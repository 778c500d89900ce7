// Base64 (the standard alphabet, RFC 4648 section 4) over libsodium's codec. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base64 {

enum class Padding {
    Required, // the length is a multiple of 4, "=" fills the last group
    Optional, // as Required, or the same text with its "=" left off
};

// The whole text must decode: no whitespace, no characters outside the alphabet, no bits set past the last byte.
// The error is "not valid Base64".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64(
    std::string_view text, Padding padding = Padding::Required);

// Padded.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}
