// Fixtures for the updater tests: temporary directories, test keys and certificates made with the real tools, a
// loopback HTTPS server, tar.gz archives and fake bundles.
//
// Model: each test owns its fixtures; the servers run on their own threads and are stopped by their destructors.
#pragma once

#include "tests/support/files.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}
namespace test_support {
class LoopbackServer;
}

namespace updater_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Runs argv with stdin from /dev/null and both outputs into `log`; returns the exit status (-1 when it did not exit).
int run_command(const std::vector<std::string>& argv, const fs::path& log);
// Runs argv and returns its standard output; fails the test when it does not exit with status 0.
std::string run_and_read_output(const std::vector<std::string>& argv);

using test_support::read_file;
void write_file(const fs::path& path, const std::string& content, fs::perms perms = fs::perms(0644));

// Base64 of bytes held as text, and back; minisign writes keys and signatures as Base64 lines of a text file.
std::string base64(std::string_view bytes);
// Fails the test when `text` is not Base64.
std::string unbase64(std::string_view text);

struct MinisignKey {
    fs::path public_key_file;
    fs::path secret_key_file;
    std::string pubkey_base64; // the configuration form: Base64 of the whole public-key file
};
MinisignKey make_minisign_key(const fs::path& dir, const std::string& name);
enum class SignatureKind { Prehashed, Legacy };
// Signs `file` with minisign and returns the .minisig text. An empty `trusted_comment` leaves minisign's own.
std::string sign_file(const MinisignKey& key, const fs::path& file, SignatureKind kind = SignatureKind::Prehashed,
    const std::string& trusted_comment = "");
// The trusted comment our release tool signs: "bravik-print-helper <version> <platform>".
std::string release_comment(const std::string& version);

struct TestCertificates {
    fs::path ca_file;
    fs::path certificate_file;
    fs::path key_file;
};
// A certificate authority and a certificate for 127.0.0.1 signed by it, made with openssl.
TestCertificates make_test_certificates(const fs::path& dir);

// A loopback server (HTTPS with the test certificate, or plain HTTP) answering GET from a table of routes.
class TestServer {
public:
    explicit TestServer(const TestCertificates* certificates);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    void serve(const std::string& path, std::string body);
    void redirect(const std::string& path, std::string location);
    // Announces the whole length, sends the first `sent` bytes, then drops the connection.
    void serve_cut_short(const std::string& path, std::string body, std::size_t sent);
    // A chunked body of zeros that never ends.
    void serve_endless(const std::string& path);
    // Announces the whole length, then sends one byte a second.
    void serve_trickle(const std::string& path, std::string body);
    // Body bytes handed to the connection so far on `path`.
    [[nodiscard]] std::uint64_t bytes_sent(const std::string& path) const;
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] int hits(const std::string& path) const;

private:
    struct Route {
        enum class Kind { Body, Redirect, CutShort, Endless, Trickle } kind = Kind::Body;
        std::string body;
        std::size_t sent = 0;
    };
    void answer(const httplib::Request& request, httplib::Response& response);

    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::map<std::string, int> m_hits;
    std::map<std::string, std::uint64_t> m_bytes_sent;
    // Set first at destruction: the endless and trickling bodies end so the server can stop.
    std::atomic<bool> m_stopping { false };
    // Last, so it stops before the routes go.
    std::unique_ptr<test_support::LoopbackServer> m_server;
};

// Builds a tar.gz archive entry by entry.
class TarBuilder {
public:
    TarBuilder& file(const std::string& path, const std::string& content, int mode = 0644);
    TarBuilder& directory(const std::string& path, int mode = 0755);
    TarBuilder& symlink(const std::string& path, const std::string& target);
    TarBuilder& hardlink(const std::string& path, const std::string& target);
    TarBuilder& character_device(const std::string& path);
    TarBuilder& fifo(const std::string& path);
    // A release with the given version: bin/bravik-print-helper prints it, plus a backend, the web-view host (a
    // script), the archive module (the build's own), resources and a link.
    TarBuilder& release_tree(const std::string& version);
    void write(const fs::path& archive) const;

private:
    struct Entry {
        std::string path;
        int type = 0;
        int mode = 0;
        std::string content;
        std::string link;
        bool hard = false;
    };
    std::vector<Entry> m_entries;
};

// The build's archive module, the ELF shared object a whole bundle holds as lib/libbph-archive.so.
const std::string& archive_module_bytes();
// A bundle at `dir` like the one `TarBuilder::release_tree` describes.
void make_bundle(const fs::path& dir, const std::string& version);
// Every entry below `dir` with its type, mode and content or link target, for before/after comparisons.
std::map<std::string, std::string> snapshot_tree(const fs::path& dir);
using test_support::list_names;

// Builds a manifest document.
std::string make_manifest(const std::string& version, const std::string& url, const std::string& signature,
    const std::string& notes = "Fixes", const std::string& pub_date = "2024-05-01T12:00:00Z");

}
