// Model: pure functions; libsodium is initialised on first use (sodium_init is safe to call from any thread).
#include "platform/updater/minisign.hpp"

#include "platform/base64/base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::updater {

namespace {

using base64::decode_base64;

// The untrusted prefix is only checked for; the trusted one is stripped, and the text after it is
// what the global signature covers.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

UpdaterError signature_error(std::string details)
{
    return { UpdaterErrorKind::InvalidSignature, std::move(details) };
}

// Splits into lines at "\n", dropping one "\r" before it; a final line feed ends the last line.
std::vector<std::string_view> split_lines(std::string_view text)
{
    // Example: "a\r\nb\n" gives a and b; "a\n\nb" keeps the empty middle line; an empty input
    // gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool ensure_sodium()
{
    // sodium_init returns 1 when already initialised and -1 on failure, so any non-negative result
    // means ready.
    return sodium_init() >= 0;
}

// Owns a read-only mapping and unmaps it on destruction; a null or MAP_FAILED pointer is held
// without unmapping, so an empty file needs no mapping.
class MappedFile {
public:
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(void* data, std::size_t size) : m_data(data), m_size(size) { }
    ~MappedFile()
    {
        if (m_data != nullptr && m_data != MAP_FAILED)
            ::munmap(m_data, m_size);
    }
    [[nodiscard]] const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(m_data); }

private:
    void* m_data;
    std::size_t m_size;
};

// BLAKE2b over the whole file at the largest digest size, 64 bytes, read 1 MiB at a time with
// pread from offset 0, so the descriptor's file position is neither used nor moved.
std::expected<std::array<std::uint8_t, crypto_generichash_BYTES_MAX>, UpdaterError> hash_file(int fd)
{
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buffer(1 << 20);
    off_t offset = 0;
    while (true) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
                fmt::format("cannot read the downloaded archive: {}", std::strerror(errno)) });
        if (got == 0)
            break;
        crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
        offset += got;
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest {};
    crypto_generichash_final(&state, digest.data(), digest.size());
    return digest;
}

}

std::string format_minisign_key_id(const MinisignKeyId& key_id)
{
    // Stored little-endian; minisign prints it as one 64-bit number in hex, without leading zeros.
    std::uint64_t number = 0;
    // Bytes are read last to first. Example: 01 02 00 00 00 00 00 00 gives 0x0201, printed as 201.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
        number = (number << 8) | *it;
    return fmt::format("{:X}", number);
}

// The text is base64 twice over: the outer layer holds a comment line and a key line, and the key
// line decodes to 2 algorithm bytes, 8 key id bytes and 32 public key bytes, 42 in all.
std::expected<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_text)
{
    auto fail = [](std::string why) {
        return std::unexpected(UpdaterError { UpdaterErrorKind::InvalidPublicKey, std::move(why) });
    };
    if (!ensure_sodium())
        return fail("libsodium could not be initialised");
    auto file = decode_base64(base64_text);
    if (!file)
        return fail("the key text is " + file.error());
    auto lines = split_lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return fail("expected a comment line and a key line");
    auto key = decode_base64(lines[1]);
    if (!key)
        return fail("the key line is " + key.error());
    if (key->size() != 42)
        return fail(fmt::format("the key line holds {} bytes instead of 42", key->size()));
    if ((*key)[0] != 'E' || (*key)[1] != 'd')
        return fail("the key is not an Ed25519 key");
    MinisignPublicKey result;
    std::memcpy(result.key_id.data(), key->data() + 2, 8);
    std::memcpy(result.key.data(), key->data() + 10, 32);
    return result;
}

std::expected<MinisignSignature, UpdaterError> parse_minisign_signature(std::string_view text)
{
    // Exactly four lines are required; a final line feed adds none, but any further line fails.
    // The signature line decodes to a 2-byte algorithm tag, 8 key id bytes and a 64-byte
    // signature, 74 in all.
    auto lines = split_lines(text);
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected(signature_error("malformed signature: expected an untrusted comment, a signature, a "
                                               "trusted comment and a global signature"));
    auto signature_bytes = decode_base64(lines[1]);
    if (!signature_bytes || signature_bytes->size() != 74)
        return std::unexpected(signature_error("malformed signature line"));
    auto global_bytes = decode_base64(lines[3]);
    if (!global_bytes || global_bytes->size() != 64)
        return std::unexpected(signature_error("malformed global signature line"));

    MinisignSignature result;
    auto& raw = *signature_bytes;
    // "ED" marks a signature over the file's BLAKE2b hash, "Ed" one over the file's raw bytes.
    if (raw[0] == 'E' && raw[1] == 'D')
        result.algorithm = MinisignAlgorithm::Prehashed;
    else if (raw[0] == 'E' && raw[1] == 'd')
        result.algorithm = MinisignAlgorithm::Legacy;
    else
        return std::unexpected(signature_error("unknown signature algorithm"));
    std::memcpy(result.key_id.data(), raw.data() + 2, 8);
    std::memcpy(result.signature.data(), raw.data() + 10, 64);
    result.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    std::memcpy(result.global_signature.data(), global_bytes->data(), 64);
    return result;
}

std::expected<void, UpdaterError> verify_minisign_trusted_comment(
    const MinisignSignature& signature, const MinisignPublicKey& public_key)
{
    if (!ensure_sodium())
        return std::unexpected(signature_error("libsodium could not be initialised"));
    // Key ids are compared first to give a clearer message than a failed check.
    if (signature.key_id != public_key.key_id)
        return std::unexpected(signature_error(fmt::format("signed with key {}, but the trusted key is {}",
            format_minisign_key_id(signature.key_id), format_minisign_key_id(public_key.key_id))));
    // The global signature covers the 64 file-signature bytes followed by the trusted comment, so
    // neither can be swapped independently of the other.
    std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(
            signature.global_signature.data(), global_message.data(), global_message.size(), public_key.key.data())
        != 0)
        return std::unexpected(signature_error("the global signature does not match the trusted comment"));
    return {};
}

// The file signature is checked first and the trusted comment only after it matches; both must
// pass.
std::expected<void, UpdaterError> verify_minisign_file(
    int fd, const MinisignSignature& signature, const MinisignPublicKey& public_key)
{
    if (!ensure_sodium())
        return std::unexpected(signature_error("libsodium could not be initialised"));
    if (signature.key_id != public_key.key_id)
        return std::unexpected(signature_error(fmt::format("signed with key {}, but the trusted key is {}",
            format_minisign_key_id(signature.key_id), format_minisign_key_id(public_key.key_id))));

    int verified = -1;
    if (signature.algorithm == MinisignAlgorithm::Prehashed) {
        // The prehashed form verifies the 64-byte digest instead of the file's contents.
        auto digest = hash_file(fd);
        if (!digest)
            return std::unexpected(digest.error());
        verified = crypto_sign_verify_detached(
            signature.signature.data(), digest->data(), digest->size(), public_key.key.data());
    } else {
        struct stat st { };
        if (::fstat(fd, &st) != 0)
            return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
                fmt::format("cannot read the downloaded archive: {}", std::strerror(errno)) });
        auto size = static_cast<std::size_t>(st.st_size);
        // mmap rejects a length of zero, so an empty file is not mapped and the address of this
        // static byte is passed with length 0 to keep the pointer non-null.
        static const std::uint8_t empty = 0;
        void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            return std::unexpected(UpdaterError { UpdaterErrorKind::Installation,
                fmt::format("cannot map the downloaded archive: {}", std::strerror(errno)) });
        MappedFile mapped(data, size);
        verified = crypto_sign_verify_detached(
            signature.signature.data(), size == 0 ? &empty : mapped.data(), size, public_key.key.data());
    }
    if (verified != 0)
        return std::unexpected(signature_error("the signature does not match the downloaded archive"));
    return verify_minisign_trusted_comment(signature, public_key);
}

}
