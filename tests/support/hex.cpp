/*
 * Each byte becomes two lower-case hex digits, high half first: "\x0a" gives "0a", and the output
 * is twice the input's length.
 */
#include "tests/support/hex.hpp"

namespace test_support {

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

}
