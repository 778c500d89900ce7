// Minisign public keys and signatures, verified with libsodium.
//
// Model: plain values and pure functions; verification reads the file through the descriptor it is given (never by
// name), so what was verified is exactly what the caller goes on to read. Safe on any thread.
#pragma once

#include "platform/updater/error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::updater {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

enum class MinisignAlgorithm : std::uint8_t {
    Prehashed, // "ED": Ed25519 over the BLAKE2b-512 hash of the file
    Legacy, // "Ed": Ed25519 over the file itself
};

struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::Prehashed;
    MinisignKeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {};
};

// `base64_text` is the Base64 form of a whole public-key file (comment line, then key line).
[[nodiscard]] std::expected<MinisignPublicKey, UpdaterError> parse_minisign_public_key(std::string_view base64_text);
// `text` is the content of a .minisig file.
[[nodiscard]] std::expected<MinisignSignature, UpdaterError> parse_minisign_signature(std::string_view text);
// Minisign's display form of a key id: upper-case hex, as the tool prints it.
[[nodiscard]] std::string format_minisign_key_id(const MinisignKeyId& key_id);

// Checks the key id and the global signature over the signature and the trusted comment: after it the trusted comment
// is the signer's, though the file is not checked yet.
[[nodiscard]] std::expected<void, UpdaterError> verify_minisign_trusted_comment(
    const MinisignSignature& signature, const MinisignPublicKey& public_key);
// Checks the key id, the signature over the file's content (from offset 0 to its end) and the global signature over
// the signature and the trusted comment.
[[nodiscard]] std::expected<void, UpdaterError> verify_minisign_file(
    int fd, const MinisignSignature& signature, const MinisignPublicKey& public_key);

}
