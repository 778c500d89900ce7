// Model: see host_protocol.hpp.
#include "platform/shell/gtk/host_protocol.hpp"

#include <fmt/format.h>

namespace platform::shell::gtk::host_protocol {

namespace {

// Appends `value` as four bytes, least significant first, which is the prefix's little-endian
// order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(std::uint8_t(value >> shift));
}

// Reads four bytes back in the order `put_u32` writes them. The caller must make sure four bytes
// are readable from `in`.
std::uint32_t get_u32(const std::uint8_t* in)
{
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

bool has_type(const nlohmann::json& value, FieldType type)
{
    switch (type) {
    case FieldType::Id:
        // A value built from a signed C++ integer is stored as signed even when it is not
        // negative, so it passes when it is at least 0. For example 5 passes and -1 fails.
        return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case FieldType::Integer:
        return value.is_number_integer();
    case FieldType::Number:
        return value.is_number();
    case FieldType::Boolean:
        return value.is_boolean();
    case FieldType::Text:
        return value.is_string();
    }
    return false;
}

std::string_view type_name(FieldType type)
{
    switch (type) {
    case FieldType::Id:
        return "an id (a non-negative integer)";
    case FieldType::Integer:
        return "an integer";
    case FieldType::Number:
        return "a number";
    case FieldType::Boolean:
        return "true or false";
    case FieldType::Text:
        return "text";
    }
    return "of a known type";
}

}

// A linear search over the 17 entries of `KINDS`, comparing whole, case-sensitive names.
std::optional<Kind> kind_named(std::string_view name)
{
    for (const auto& spec : KINDS)
        if (spec.name == name)
            return spec.kind;
    return std::nullopt;
}

std::string Frame::type() const
{
    auto found = header.find("type");
    // A missing or non-string "type" gives the empty string, which `kind_named` matches to no kind
    // because no entry has an empty name.
    return found != header.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<Kind> Frame::kind() const
{
    return kind_named(type());
}

Frame make_frame(Kind kind, nlohmann::json fields, std::vector<std::uint8_t> body)
{
    return make_frame(spec_of(kind).name, std::move(fields), std::move(body));
}

Frame make_frame(std::string_view type, nlohmann::json fields, std::vector<std::uint8_t> body)
{
    // A non-object `fields` (null, an array, a number) is swapped for an empty object, so the
    // assignment below cannot throw. "type" is written last, so it overrides any "type" that
    // `fields` carried.
    Frame frame { fields.is_object() ? std::move(fields) : nlohmann::json::object(), std::move(body) };
    frame.header["type"] = std::string(type);
    return frame;
}

std::expected<void, std::string> check_frame(const Frame& frame)
{
    auto kind = frame.kind();
    if (!kind)
        return std::unexpected(fmt::format("a frame of the unknown kind \"{}\"", frame.type()));
    const auto& spec = spec_of(*kind);
    for (const auto& field : spec.fields) {
        // A kind's fields fill its slots from the front, so the first empty name ends that kind's
        // list.
        if (field.name.empty())
            break;
        auto found = frame.header.find(field.name);
        if (found == frame.header.end()) {
            if (field.presence == Presence::Optional)
                continue;
            return std::unexpected(
                fmt::format("a frame of kind \"{}\" without its \"{}\" field", spec.name, field.name));
        }
        // An optional field that is present must still have its listed type.
        if (!has_type(*found, field.type))
            return std::unexpected(fmt::format(
                "a frame of kind \"{}\" whose \"{}\" field is not {}", spec.name, field.name, type_name(field.type)));
    }
    return {};
}

std::vector<std::uint8_t> to_bytes(std::string_view text)
{
    return { text.begin(), text.end() };
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Frame& frame)
{
    // Compact JSON in which invalid UTF-8 in strings is replaced rather than thrown on, so
    // encoding fails only on size.
    auto header = frame.header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Both limits fit in 32 bits, so the two casts below cannot truncate.
    if (header.size() > MAX_HEADER_BYTES || frame.body.size() > MAX_BODY_BYTES)
        return std::unexpected(fmt::format(
            "A \"{}\" frame of {} + {} bytes is over the limit", frame.type(), header.size(), frame.body.size()));
    std::vector<std::uint8_t> out;
    out.reserve(PREFIX_BYTES + header.size() + frame.body.size());
    put_u32(out, std::uint32_t(header.size()));
    put_u32(out, std::uint32_t(frame.body.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), frame.body.begin(), frame.body.end());
    return out;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes)
{
    // Once the stream is broken, further input is ignored and `next` keeps returning the stored
    // error.
    if (!m_error.empty())
        return;
    // Drop what was handed out before growing, so the buffer stays about one frame long.
    if (m_offset > 0 && m_offset * 2 >= m_buffer.size()) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_offset));
        m_offset = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Frame>, std::string> FrameReader::next()
{
    if (!m_error.empty())
        return std::unexpected(m_error);
    // An empty optional inside a success means "not enough bytes yet", which is different from an
    // error.
    if (buffered() < PREFIX_BYTES)
        return std::nullopt;
    const std::uint8_t* start = m_buffer.data() + m_offset;
    std::size_t header_bytes = get_u32(start);
    std::size_t body_bytes = get_u32(start + 4);
    // The prefix is checked before waiting for the rest, so a bad length breaks the stream at once
    // instead of waiting for up to 64 MiB that may never come.
    if (header_bytes > MAX_HEADER_BYTES || body_bytes > MAX_BODY_BYTES) {
        m_error = fmt::format("A frame of {} + {} bytes is over the limit", header_bytes, body_bytes);
        return std::unexpected(m_error);
    }
    // Example: a 10-byte header and a 3-byte body need 8 + 10 + 3 = 21 buffered bytes. With 20,
    // this returns nullopt and leaves `m_offset` alone, so the next call reads the same prefix
    // again.
    if (buffered() < PREFIX_BYTES + header_bytes + body_bytes)
        return std::nullopt;
    const auto* header_start = reinterpret_cast<const char*>(start + PREFIX_BYTES);
    Frame frame;
    // Exceptions are off, so malformed JSON gives a discarded value, which is checked next.
    frame.header = nlohmann::json::parse(header_start, header_start + header_bytes, nullptr, false);
    if (frame.header.is_discarded() || !frame.header.is_object() || frame.type().empty()) {
        m_error = "A frame's header is not a JSON object with a type";
        return std::unexpected(m_error);
    }
    const std::uint8_t* body_start = start + PREFIX_BYTES + header_bytes;
    frame.body.assign(body_start, body_start + body_bytes);
    // Only the offset moves forward. `feed` drops the consumed bytes later, once they make up at
    // least half the buffer.
    m_offset += PREFIX_BYTES + header_bytes + body_bytes;
    // When every byte has been consumed, the buffer is emptied now instead of waiting for the next
    // `feed`.
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return frame;
}

Frame hello(nlohmann::json fields)
{
    auto frame = make_frame(Kind::Hello, std::move(fields));
    // Written after `fields`, so a caller's own "protocol" is replaced by this build's version.
    frame.header["protocol"] = VERSION;
    return frame;
}

std::expected<void, std::string> check_hello(const Frame& frame)
{
    // A frame of no known kind gives nullopt, which also compares unequal to `Kind::Hello`.
    if (frame.kind() != Kind::Hello)
        return std::unexpected(fmt::format("it sent \"{}\" instead of its hello", frame.type()));
    auto version = frame.header.find("protocol");
    // Only a JSON integer counts, so 2.0 is refused even though its value matches.
    if (version == frame.header.end() || !version->is_number_integer())
        return std::unexpected(std::string("its hello names no protocol version"));
    if (version->get<long long>() != VERSION)
        return std::unexpected(fmt::format("it speaks protocol {}, this build {}", version->dump(), VERSION));
    return {};
}

}
