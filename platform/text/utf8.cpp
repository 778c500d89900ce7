#include "platform/text/utf8.hpp"

#include <cstddef>

namespace platform::text {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 when it is ill-formed; `subpart` then receives the length
// of its maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& subpart)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char lead = byte(at);
    subpart = 1;
    if (lead < 0x80)
        return 1;

    std::size_t length = 0;
    // Bounds of the second byte narrow the lead's range so that overlong forms, surrogates and values above U+10FFFF
    // are rejected at the earliest byte, as the maximal-subpart rule needs.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0;
        else if (lead == 0xED)
            second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;
        else if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size())
            return 0;
        unsigned char next = byte(at + i);
        unsigned char low = i == 1 ? second_low : 0x80;
        unsigned char high = i == 1 ? second_high : 0xBF;
        if (next < low || next > high)
            return 0;
        subpart = i + 1;
    }
    return length;
}

}

std::string decode_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t valid_start = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t subpart = 0;
        std::size_t length = sequence_length(bytes, at, subpart);
        if (length != 0) {
            at += length;
            continue;
        }
        out.append(bytes.substr(valid_start, at - valid_start));
        out.append(REPLACEMENT_CHARACTER);
        at += subpart;
        valid_start = at;
    }
    out.append(bytes.substr(valid_start));
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t subpart = 0;
        std::size_t length = sequence_length(bytes, at, subpart);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

}
