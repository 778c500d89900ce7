/*
 * Tests the minisign signature and public-key readers and file verification against keys and
 * signatures made by the real minisign tool. The fixture makes a fresh key pair and a 300000-byte
 * file for each test, and `verify` runs the same path the updater uses: parse the signature text,
 * parse the Base64 of a whole .pub file, then verify the file through an open descriptor. The
 * tests cover both signing algorithms, the printed key id, a changed file byte, a wrong or forged
 * key, edited or malformed signature lines and malformed public keys, and each failure must carry
 * the expected error kind and a phrase in its details.
 */
#include "platform/updater/minisign.hpp"

#include "platform/fd/unique_fd.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>

using namespace platform::updater;
using namespace updater_test;

namespace {

// Splits on '\n' without keeping a trailing empty line: "a\nb\n" gives {"a", "b"}, "a\n\nb" gives
// {"a", "", "b"}, and "" gives nothing. A '\r' stays part of its line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        // When no '\n' remains, substr above took the rest of the text, and start jumps to the end
        // to stop the loop.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

class Minisign : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sodium_init returns 0, or 1 if already initialised, and -1 on failure; only failure
        // stops the test.
        ASSERT_GE(sodium_init(), 0);
        key = make_minisign_key(dir.path(), "release");
        file = dir.path() / "release.tar.gz";
        std::string content(300000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 7 + i / 251);
        write_file(file, content);
    }

    // Stops at the first parse failure and returns that step's error unchanged, so the tests can
    // tell signature errors from key errors by their kind.
    std::expected<void, UpdaterError> verify(const std::string& signature_text, const std::string& pubkey_base64)
    {
        auto signature = parse_minisign_signature(signature_text);
        if (!signature)
            return std::unexpected(signature.error());
        auto public_key = parse_minisign_public_key(pubkey_base64);
        if (!public_key)
            return std::unexpected(public_key.error());
        // The descriptor is closed when `fd` leaves scope after verification.
        platform::fd::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        return verify_minisign_file(fd.get(), *signature, *public_key);
    }

    TempDir dir;
    // Regenerated in SetUp for every test, so no test signs with another test's key.
    MinisignKey key;
    fs::path file;
};

}

TEST_F(Minisign, AcceptsBothAlgorithmsOfTheRealTool)
{
    // sign_file adds minisign's legacy flag only for Legacy; the parsed algorithm must match what
    // was asked for.
    for (auto kind : { SignatureKind::Prehashed, SignatureKind::Legacy }) {
        auto text = sign_file(key, file, kind);
        auto signature = parse_minisign_signature(text);
        ASSERT_TRUE(signature) << updater_error_text(signature.error());
        EXPECT_EQ(signature->algorithm,
            kind == SignatureKind::Prehashed ? MinisignAlgorithm::Prehashed : MinisignAlgorithm::Legacy);
        auto result = verify(text, key.pubkey_base64);
        EXPECT_TRUE(result) << updater_error_debug_text(result.error());
    }
}

TEST_F(Minisign, KeyIdReadsAsTheToolPrintsIt)
{
    auto public_key = parse_minisign_public_key(key.pubkey_base64);
    ASSERT_TRUE(public_key);
    // The first line of the tool's .pub file is its untrusted comment, which holds the key id as
    // the tool formats it.
    auto comment = lines_of(read_file(key.public_key_file)).at(0);
    EXPECT_EQ(comment, "untrusted comment: minisign public key " + format_minisign_key_id(public_key->key_id));
}

TEST_F(Minisign, RejectsAChangedByte)
{
    for (auto kind : { SignatureKind::Prehashed, SignatureKind::Legacy }) {
        auto text = sign_file(key, file, kind);
        auto content = read_file(file);
        // Flips the lowest bit of the middle byte. The next lines undo it so that the next
        // algorithm's pass signs and checks the original content.
        content[content.size() / 2] ^= 1;
        write_file(file, content);
        auto result = verify(text, key.pubkey_base64);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidSignature);
        EXPECT_NE(result.error().details.find("does not match the downloaded archive"), std::string::npos);
        content[content.size() / 2] ^= 1;
        write_file(file, content);
    }
}

TEST_F(Minisign, RejectsAnotherKey)
{
    auto other = make_minisign_key(dir.path(), "other");
    auto result = verify(sign_file(key, file), other.pubkey_base64);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidSignature);
    auto ours = parse_minisign_public_key(key.pubkey_base64);
    auto theirs = parse_minisign_public_key(other.pubkey_base64);
    // The error must name both the signing key's id and the given key's id, so a mismatch can be
    // diagnosed from the message.
    EXPECT_NE(result.error().details.find(format_minisign_key_id(ours->key_id)), std::string::npos)
        << result.error().details;
    EXPECT_NE(result.error().details.find(format_minisign_key_id(theirs->key_id)), std::string::npos);
}

TEST_F(Minisign, RejectsAKeyWithTheSameIdButOtherBytes)
{
    auto other = make_minisign_key(dir.path(), "other");
    auto ours = unbase64(lines_of(read_file(key.public_key_file)).at(1));
    auto theirs = unbase64(lines_of(read_file(other.public_key_file)).at(1));
    // A decoded minisign public key is 2 algorithm bytes, 8 key-id bytes and a 32-byte Ed25519
    // key, 42 bytes in all. The first 10 bytes are therefore the algorithm and the id.
    ASSERT_EQ(ours.size(), 42u);
    // Our algorithm and id, their key bytes.
    std::string forged = ours.substr(0, 10) + theirs.substr(10);
    // Rebuilds a whole .pub file, comment line included, and Base64-encodes it, because
    // parse_minisign_public_key takes the Base64 of the file and not the key line alone.
    auto forged_file = lines_of(read_file(key.public_key_file)).at(0) + "\n" + base64(forged) + "\n";
    auto result = verify(sign_file(key, file), base64(forged_file));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidSignature);
    // Because the key id still matches, the failure must come from the signature check itself, not
    // from the id comparison.
    EXPECT_NE(result.error().details.find("does not match"), std::string::npos);
}

TEST_F(Minisign, RejectsEditedSignatureParts)
{
    auto text = sign_file(key, file);
    auto lines = lines_of(text);
    // A minisign signature file has four lines: untrusted comment, signature, trusted comment and
    // global signature.
    ASSERT_EQ(lines.size(), 4u);
    // Returns the signature text with one line replaced, always ending in '\n' as the tool writes
    // it.
    auto with = [&](std::size_t index, const std::string& line) {
        auto copy = lines;
        copy[index] = line;
        return copy[0] + "\n" + copy[1] + "\n" + copy[2] + "\n" + copy[3] + "\n";
    };
    auto raw_signature = unbase64(lines[1]);
    auto as_legacy = raw_signature;
    // Changes the second algorithm byte so that the signature claims the legacy algorithm while
    // its bytes were made for the prehashed one; the check must fail, not be skipped.
    as_legacy[1] = 'd';

    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    // The edited trusted comment must fail on the global signature, which covers that comment. A
    // 40-byte signature line is shorter than the 74 bytes of algorithm, key id and Ed25519
    // signature.
    const Case cases[] = {
        { "edited trusted comment", with(2, lines[2] + " extra"), "global signature" },
        { "prehashed signature presented as legacy", with(1, base64(as_legacy)), "does not match" },
        { "missing global signature", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", "malformed signature" },
        { "no untrusted comment", with(0, "comment: x"), "malformed signature" },
        { "signature not Base64", with(1, "@@@@"), "malformed signature line" },
        { "signature too short", with(1, base64(raw_signature.substr(0, 40))), "malformed signature line" },
        { "unknown algorithm", with(1, base64("XX" + raw_signature.substr(2))), "unknown signature algorithm" },
        { "empty", "", "malformed signature" },
    };
    for (const auto& c : cases) {
        auto result = verify(c.text, key.pubkey_base64);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidSignature) << c.name;
        EXPECT_NE(result.error().details.find(c.expected), std::string::npos)
            << c.name << ": " << result.error().details;
    }
    // Line ends written on another system still read.
    std::string crlf;
    // lines_of removed every '\n', so each line, the last one included, is rebuilt with "\r\n".
    for (const auto& line : lines)
        crlf += line + "\r\n";
    EXPECT_TRUE(verify(crlf, key.pubkey_base64));
}

TEST_F(Minisign, RejectsMalformedPublicKeys)
{
    auto file_lines = lines_of(read_file(key.public_key_file));
    // The cases are: empty input, text that is not Base64, the bare key line, a file with no
    // comment line, a key line that is too short, and a 42-byte key with an unknown algorithm.
    const std::string cases[] = {
        "",
        "not base64 at all!",
        file_lines[1], // the key line alone, not a whole file
        base64(file_lines[1] + "\n"), // a file without its comment line
        base64(file_lines[0] + "\n" + "AAAA" + "\n"), // a key line of the wrong length
        base64(file_lines[0] + "\n" + base64("Xx" + std::string(40, 'k')) + "\n"),
    };
    for (const auto& text : cases) {
        auto result = parse_minisign_public_key(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().kind, UpdaterErrorKind::InvalidPublicKey);
    }
}

TEST(MinisignKeyId, PrintsLikeTheTool)
{
    // The tool prints the id as a number, so leading zero digits are not shown.
    EXPECT_EQ(format_minisign_key_id({ 0xFB, 0xD0, 0x74, 0x9C, 0x24, 0x49, 0xB8, 0x8A }), "8AB849249C74D0FB");
    EXPECT_EQ(format_minisign_key_id({ 0xDB, 0x6F, 0x54, 0xBE, 0xF0, 0x34, 0x24, 0x07 }), "72434F0BE546FDB");
}
