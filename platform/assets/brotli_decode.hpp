// Brotli decoding of one embedded stream.
//
// Model: pure function, any thread; every call makes and frees its own decoder, nothing is shared or cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::assets {

// Decodes `compressed` as exactly one complete Brotli stream. Nothing when the stream is malformed, ends early or is
// followed by further bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> compressed);

} // namespace platform::assets
