/*
 * Builds and parses the frame that a second launch sends to the running instance. encode_hand_over
 * first adds up the payload size and rejects anything above MAX_PAYLOAD_SIZE, then writes the
 * magic, the payload length, the argument count, each argument and the working directory, with
 * every number big-endian through put_u32. The receiver calls decode_frame_header on the first
 * FRAME_HEADER_SIZE bytes to learn how many payload bytes to read. It then calls
 * decode_hand_over_payload, which walks those bytes with a Reader that consumes its view from the
 * front and fails on any short field or leftover byte.
 */
#include "platform/single_instance/hand_over_message.hpp"

#include <fmt/format.h>

namespace platform::single_instance {

namespace {

// Four bytes that open every frame; together with the four-byte length they make up the eight
// bytes of FRAME_HEADER_SIZE.
constexpr std::string_view MAGIC = "SIH1";

// Writes the most significant byte first, so 258 becomes the bytes 0, 0, 1, 2.
void put_u32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

// Reads the first four bytes as big-endian, and the caller must make sure four are there. Each
// byte goes through unsigned char first, so a byte above 0x7f is not sign-extended into the high
// bits.
std::uint32_t get_u32(std::string_view bytes)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

class Reader {
public:
    explicit Reader(std::string_view data) : m_data(data) { }

    std::expected<std::uint32_t, std::string> u32()
    {
        if (m_data.size() < 4)
            return std::unexpected("payload ends inside a length field");
        auto value = get_u32(m_data);
        m_data.remove_prefix(4);
        return value;
    }

    std::expected<std::string, std::string> string()
    {
        auto length = u32();
        if (!length)
            return std::unexpected(length.error());
        // The announced length is compared with what is left rather than trusted, so a forged
        // length cannot make substr run past the payload.
        if (*length > m_data.size())
            return std::unexpected(fmt::format("a string of {} bytes runs past the end of the payload", *length));
        std::string value(m_data.substr(0, *length));
        m_data.remove_prefix(*length);
        return value;
    }

    [[nodiscard]] std::size_t remaining() const { return m_data.size(); }

private:
    std::string_view m_data;
};

}

std::expected<std::string, std::string> encode_hand_over(const HandOver& hand_over)
{
    // Argument count field plus the directory's length field and bytes, then a length field and
    // the bytes for each argument; arguments "a" and "bc" with directory "/x" give 4 + 4 + 2 + 5 +
    // 6 = 21.
    std::size_t size = 4 + 4 + hand_over.working_directory.size();
    for (auto const& argument : hand_over.arguments)
        size += 4 + argument.size();
    // Checked before any cast to 32 bits: under the limit every size and count below fits.
    if (size > MAX_PAYLOAD_SIZE)
        return std::unexpected(fmt::format(
            "the arguments and working directory take {} bytes, more than the {} allowed", size, MAX_PAYLOAD_SIZE));

    std::string frame;
    frame.reserve(FRAME_HEADER_SIZE + size);
    frame.append(MAGIC);
    put_u32(frame, static_cast<std::uint32_t>(size));
    put_u32(frame, static_cast<std::uint32_t>(hand_over.arguments.size()));
    for (auto const& argument : hand_over.arguments) {
        put_u32(frame, static_cast<std::uint32_t>(argument.size()));
        frame.append(argument);
    }
    put_u32(frame, static_cast<std::uint32_t>(hand_over.working_directory.size()));
    frame.append(hand_over.working_directory);
    return frame;
}

std::expected<std::uint32_t, std::string> decode_frame_header(std::string_view header)
{
    if (header.size() != FRAME_HEADER_SIZE || header.substr(0, MAGIC.size()) != MAGIC)
        return std::unexpected("the message does not start with the hand-over magic");
    // The length sits in the four bytes after the magic; the size check above guarantees they
    // exist.
    auto length = get_u32(header.substr(MAGIC.size()));
    if (length > MAX_PAYLOAD_SIZE)
        return std::unexpected(
            fmt::format("the message announces {} bytes, more than the {} allowed", length, MAX_PAYLOAD_SIZE));
    return length;
}

std::expected<HandOver, std::string> decode_hand_over_payload(std::string_view payload)
{
    Reader reader(payload);
    auto count = reader.u32();
    if (!count)
        return std::unexpected(count.error());
    // Every argument needs at least its length field: a larger count cannot be genuine.
    if (*count > reader.remaining() / 4)
        return std::unexpected(fmt::format("the message announces {} arguments but cannot hold them", *count));
    HandOver hand_over;
    // Bounded by the check above to a quarter of the payload's size, so a forged count cannot
    // force a large reservation.
    hand_over.arguments.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto argument = reader.string();
        if (!argument)
            return std::unexpected(argument.error());
        hand_over.arguments.push_back(std::move(*argument));
    }
    auto working_directory = reader.string();
    if (!working_directory)
        return std::unexpected(working_directory.error());
    hand_over.working_directory = std::move(*working_directory);
    // Leftover bytes mean the announced lengths and the content disagree, so the whole message is
    // rejected.
    if (reader.remaining() != 0)
        return std::unexpected(fmt::format("{} unexpected bytes after the working directory", reader.remaining()));
    return hand_over;
}

}
