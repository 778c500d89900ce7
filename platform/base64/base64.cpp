// libsodium's codecs keep no state, so they need no sodium_init().
#include "platform/base64/base64.hpp"

#include <sodium.h>

namespace platform::base64 {

// With Optional and a length that is not a multiple of 4, the unpadded variant is chosen.
// Otherwise the padded one is, so Optional accepts both forms.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text, Padding padding)
{
    int variant = padding == Padding::Optional && text.size() % 4 != 0 ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING
                                                                       : sodium_base64_VARIANT_ORIGINAL;
    // Each group of 4 characters gives at most 3 bytes, and the extra 3 cover an unpadded tail.
    // Example: 6 characters give room for 6 bytes and decode to 4.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // No ignore set is passed, so whitespace fails. The end check rejects text the decoder stopped
    // before reaching.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end, variant) != 0
        || end != text.data() + text.size())
        return std::unexpected(std::string("not valid Base64"));
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes)
{
    // sodium_base64_ENCODED_LEN counts the terminating NUL.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back(); // the terminating NUL
    return text;
}

}
