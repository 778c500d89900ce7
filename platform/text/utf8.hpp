// UTF-8 helpers over raw bytes. Pure functions; no state, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Decodes `bytes` as UTF-8 and returns valid UTF-8: every maximal ill-formed subpart (the longest prefix of a
// well-formed sequence, or else one byte) becomes one U+FFFD. Valid input comes back unchanged.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}
