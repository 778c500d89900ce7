// Model: see test_support.hpp.
#include "test_support.hpp"

#include "platform/base64/base64.hpp"
#include "platform/updater/archive_module.hpp"
#include "platform/updater/manifest.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_server.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace updater_test {

// mkdtemp replaces the XXXXXX in place, so `pattern` holds the created directory's name
// afterwards. Failure throws, as a constructor has no other way to report it.
TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "bph-updater-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code error;
    // Tests leave read-only directories behind on purpose at times.
    for (auto it = fs::recursive_directory_iterator(m_path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(m_path, error);
}

// Returns the exit code. It returns -1 if the program cannot be started, does not end within 5
// minutes or dies from a signal. Standard output and standard error are both appended to `log`.
int run_command(const std::vector<std::string>& argv, const fs::path& log)
{
    auto child = test_support::ChildProcess::start({ .argv = argv,
        .search_path = true,
        .out = test_support::Stream::append(log),
        .err = test_support::Stream::same_as_stdout() });
    if (!child)
        return -1;
    auto status = child->wait_for_exit(std::chrono::minutes(5));
    return status && status->signal == 0 ? status->code : -1;
}

// A failed run is recorded as a test failure with the program's output, but the output is still
// returned.
std::string run_and_read_output(const std::vector<std::string>& argv)
{
    TempDir dir;
    auto log = dir.path() / "output";
    int status = run_command(argv, log);
    auto output = read_file(log);
    EXPECT_EQ(status, 0) << argv[0] << ": " << output;
    return output;
}

// Creates missing parent directories and replaces any existing content. Permissions are set only
// after writing, so a read-only mode such as 0444 does not stop the write itself.
void write_file(const fs::path& path, const std::string& content, fs::perms perms)
{
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, perms);
}

std::string base64(std::string_view bytes)
{
    return platform::base64::encode_base64(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Bad Base64 records a test failure and yields an empty string, so the caller keeps running.
std::string unbase64(std::string_view text)
{
    auto bytes = platform::base64::decode_base64(text);
    EXPECT_TRUE(bytes) << text;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Unlike run_command, a failure here throws with the command's log text, for setup steps that a
// test cannot go on without.
static void must_run(const std::vector<std::string>& argv, const fs::path& dir)
{
    auto log = dir / "command.log";
    int status = run_command(argv, log);
    if (status != 0)
        throw std::runtime_error(argv[0] + " failed: " + read_file(log));
}

MinisignKey make_minisign_key(const fs::path& dir, const std::string& name)
{
    MinisignKey key;
    key.public_key_file = dir / (name + ".pub");
    key.secret_key_file = dir / (name + ".key");
    // -W makes a key without a password so that signing needs no input, and -f overwrites an
    // existing key of the same name.
    must_run(
        { "minisign", "-G", "-W", "-f", "-p", key.public_key_file.string(), "-s", key.secret_key_file.string() }, dir);
    // The Base64 of the whole .pub file, comment line included, is the form
    // parse_minisign_public_key and the helper take.
    key.pubkey_base64 = base64(read_file(key.public_key_file));
    return key;
}

std::string sign_file(
    const MinisignKey& key, const fs::path& file, SignatureKind kind, const std::string& trusted_comment)
{
    // The signature is written beside the file with ".minisig" appended and then returned as text;
    // signing again overwrites it.
    auto signature = fs::path(file.string() + ".minisig");
    std::vector<std::string> argv
        = { "minisign", "-S", "-s", key.secret_key_file.string(), "-m", file.string(), "-x", signature.string() };
    if (kind == SignatureKind::Legacy)
        argv.push_back("-l");
    if (!trusted_comment.empty()) {
        argv.push_back("-t");
        argv.push_back(trusted_comment);
    }
    must_run(argv, file.parent_path());
    return read_file(signature);
}

std::string release_comment(const std::string& version)
{
    // For example, version "2.0.0" gives "bravik-print-helper 2.0.0 " followed by the current
    // platform key.
    return "bravik-print-helper " + version + " " + std::string(platform::updater::current_platform_key());
}

TestCertificates make_test_certificates(const fs::path& dir)
{
    TestCertificates result { dir / "ca.pem", dir / "server.pem", dir / "server.key" };
    auto ca_key = dir / "ca.key";
    auto request = dir / "server.csr";
    auto extensions = dir / "server.ext";
    write_file(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
    must_run(
        { "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            ca_key.string(), "-out", result.ca_file.string(), "-days", "2", "-subj", "/CN=Updater Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
        dir);
    must_run({ "openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 result.key_file.string(), "-out", request.string(), "-subj", "/CN=127.0.0.1" },
        dir);
    must_run({ "openssl", "x509", "-req", "-in", request.string(), "-CA", result.ca_file.string(), "-CAkey",
                 ca_key.string(), "-CAcreateserial", "-out", result.certificate_file.string(), "-days", "2", "-extfile",
                 extensions.string() },
        dir);
    return result;
}

TestServer::TestServer(const TestCertificates* certificates)
{
    std::optional<test_support::LoopbackServer::Tls> tls;
    if (certificates)
        tls = test_support::LoopbackServer::Tls { certificates->certificate_file, certificates->key_file };
    m_server = std::make_unique<test_support::LoopbackServer>(
        [this](httplib::Server& server) {
            // The catch-all pattern sends every GET path to answer, so unknown paths are counted
            // and given a 404 rather than handled by the server library.
            server.Get(R"(.*)",
                [this](const httplib::Request& request, httplib::Response& response) { answer(request, response); });
        },
        tls);
}

// The hit is counted before the route lookup, so requests for unknown paths are counted too. The
// route is copied under the lock and served after it is released, so slow bodies do not block
// other requests or the setters.
void TestServer::answer(const httplib::Request& request, httplib::Response& response)
{
    Route route;
    {
        std::lock_guard lock(m_mutex);
        ++m_hits[request.path];
        auto it = m_routes.find(request.path);
        if (it == m_routes.end()) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        route = it->second;
    }
    switch (route.kind) {
    case Route::Kind::Body:
        response.set_content(route.body, "application/octet-stream");
        break;
    case Route::Kind::Redirect:
        response.set_redirect(route.body);
        break;
    case Route::Kind::Endless:
        response.set_chunked_content_provider(
            "application/octet-stream", [this, path = request.path](std::size_t, httplib::DataSink& sink) {
                // One 64 KiB buffer of zeros, built once and shared by all endless responses.
                static const std::string zeros(64 << 10, '\0');
                // Each call sends one more 64 KiB chunk and never ends the body itself. The stream
                // stops only when the server is stopping or the client stops reading, and
                // bytes_sent grows by 65536 per chunk delivered.
                if (m_stopping || !sink.write(zeros.data(), zeros.size()))
                    return false;
                std::lock_guard lock(m_mutex);
                m_bytes_sent[path] += zeros.size();
                return true;
            });
        break;
    case Route::Kind::Trickle: {
        auto body = std::make_shared<std::string>(route.body);
        response.set_content_provider(body->size(), "application/octet-stream",
            [this, body, path = request.path](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Sends one byte per call at the offset the library asks for, so a body of n bytes
                // takes at least n calls.
                if (m_stopping || !sink.write(body->data() + offset, 1))
                    return false;
                {
                    std::lock_guard lock(m_mutex);
                    ++m_bytes_sent[path];
                }
                // Waits up to 20 × 50 ms = 1 second after each byte. The wait ends early if the
                // server is stopping or the client can no longer take data.
                for (int waited = 0; waited < 20 && !m_stopping && sink.is_writable(); ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return !m_stopping.load();
            });
        break;
    }
    case Route::Kind::CutShort: {
        auto body = std::make_shared<std::string>(route.body);
        auto sent = route.sent;
        response.set_content_provider(body->size(), "application/octet-stream",
            [body, sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The declared length is the whole body, but only the first `sent` bytes go out.
                // With a 1000-byte body and sent = 100, the first call writes at most 100 bytes,
                // and a call at offset 100 returns false, which ends the response short of its
                // declared length.
                if (offset >= sent)
                    return false;
                sink.write(body->data() + offset, std::min(length, sent - offset));
                return true;
            });
        break;
    }
    }
}

TestServer::~TestServer()
{
    // Makes the endless and trickle providers return false at their next call, so their streams
    // end.
    m_stopping = true;
}

// Each setter replaces any route already set for the path, under the same lock that answer reads
// routes under.
void TestServer::serve(const std::string& path, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route { Route::Kind::Body, std::move(body), 0 };
}

void TestServer::redirect(const std::string& path, std::string location)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route { Route::Kind::Redirect, std::move(location), 0 };
}

void TestServer::serve_cut_short(const std::string& path, std::string body, std::size_t sent)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route { Route::Kind::CutShort, std::move(body), sent };
}

void TestServer::serve_endless(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route { Route::Kind::Endless, "", 0 };
}

void TestServer::serve_trickle(const std::string& path, std::string body)
{
    std::lock_guard lock(m_mutex);
    m_routes[path] = Route { Route::Kind::Trickle, std::move(body), 0 };
}

// Counts only bytes from endless and trickle routes; other kinds never add to it, so it stays 0
// for them.
std::uint64_t TestServer::bytes_sent(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_bytes_sent.find(path);
    return it == m_bytes_sent.end() ? 0 : it->second;
}

std::string TestServer::url(const std::string& path) const
{
    return m_server->url(path);
}

int TestServer::hits(const std::string& path) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_hits.find(path);
    return it == m_hits.end() ? 0 : it->second;
}

TarBuilder& TarBuilder::file(const std::string& path, const std::string& content, int mode)
{
    m_entries.push_back({ path, AE_IFREG, mode, content, "", false });
    return *this;
}

TarBuilder& TarBuilder::directory(const std::string& path, int mode)
{
    m_entries.push_back({ path, AE_IFDIR, mode, "", "", false });
    return *this;
}

TarBuilder& TarBuilder::symlink(const std::string& path, const std::string& target)
{
    m_entries.push_back({ path, AE_IFLNK, 0777, "", target, false });
    return *this;
}

// A hard link is a regular entry with a link target and no content. write gives it size 0 and sets
// the hardlink field instead of data.
TarBuilder& TarBuilder::hardlink(const std::string& path, const std::string& target)
{
    m_entries.push_back({ path, AE_IFREG, 0644, "", target, true });
    return *this;
}

TarBuilder& TarBuilder::character_device(const std::string& path)
{
    m_entries.push_back({ path, AE_IFCHR, 0666, "", "", false });
    return *this;
}

TarBuilder& TarBuilder::fifo(const std::string& path)
{
    m_entries.push_back({ path, AE_IFIFO, 0644, "", "", false });
    return *this;
}

// The same files, modes and symlink that make_bundle writes, plus explicit directory entries, so
// an installed release and a hand-made bundle of the same version look alike.
TarBuilder& TarBuilder::release_tree(const std::string& version)
{
    return directory("bin")
        .file("bin/bravik-print-helper", "#!/bin/sh\necho " + version + "\n", 0755)
        .file("bin/bravik-print-helper-backend", "#!/bin/sh\nexit 0\n", 0755)
        .directory("lib")
        .file("lib/bph-webview-host", "#!/bin/sh\nexit 101\n", 0755)
        .file("lib/libbph-archive.so", archive_module_bytes(), 0644)
        .directory("Resources")
        .file("Resources/appsettings.json", "{\"version\": \"" + version + "\"}\n")
        .symlink("Resources/current-settings.json", "appsettings.json");
}

// Writes a gzip-compressed tar in restricted pax format, with entries in the order they were
// added. Opening or header errors throw with libarchive's message.
void TarBuilder::write(const fs::path& archive_path) const
{
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    if (archive_write_open_filename(writer, archive_path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const auto& item : m_entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_filetype(entry, static_cast<unsigned>(item.type));
        archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
        if (item.hard)
            archive_entry_set_hardlink(entry, item.link.c_str());
        else if (item.type == AE_IFLNK)
            archive_entry_set_symlink(entry, item.link.c_str());
        // Only regular files that are not hard links declare their content's size; every other
        // entry type is written with size 0.
        archive_entry_set_size(
            entry, item.type == AE_IFREG && !item.hard ? static_cast<la_int64_t>(item.content.size()) : 0);
        if (archive_write_header(writer, entry) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer));
        if (!item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

const std::string& archive_module_bytes()
{
    // Read once: every release and bundle of a test program carries the same module.
    static const std::string bytes = [] {
        auto module = read_file(platform::updater::default_archive_module_path());
        if (module.empty())
            throw std::runtime_error("the build's archive module cannot be read");
        return module;
    }();
    return bytes;
}

void make_bundle(const fs::path& dir, const std::string& version)
{
    // Directories are created through write_file. The symlink goes last because it lives in
    // Resources, which must exist first.
    write_file(dir / "bin/bravik-print-helper", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
    write_file(dir / "bin/bravik-print-helper-backend", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    write_file(dir / "lib/bph-webview-host", "#!/bin/sh\nexit 101\n", fs::perms(0755));
    write_file(dir / "lib/libbph-archive.so", archive_module_bytes());
    write_file(dir / "Resources/appsettings.json", "{\"version\": \"" + version + "\"}\n");
    fs::create_symlink("appsettings.json", dir / "Resources/current-settings.json");
}

// Maps each path relative to `dir` to its kind, its permission bits as a decimal number and, for
// files, the full content. Symlinks are recorded by target and not followed, so two trees compare
// equal only if names, modes, contents and link targets all match.
std::map<std::string, std::string> snapshot_tree(const fs::path& dir)
{
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        auto relative = entry.path().lexically_relative(dir).string();
        auto status = fs::symlink_status(entry.path());
        auto mode = std::to_string(static_cast<int>(status.permissions()));
        if (fs::is_symlink(status))
            entries[relative] = "link " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            entries[relative] = "dir " + mode;
        else
            entries[relative] = "file " + mode + " " + read_file(entry.path());
    }
    return entries;
}

std::string make_manifest(const std::string& version, const std::string& url, const std::string& signature,
    const std::string& notes, const std::string& pub_date)
{
    // A manifest with one platform entry, keyed by the current platform, printed with an indent of
    // 2.
    nlohmann::json manifest = {
        { "version", version },
        { "notes", notes },
        { "pub_date", pub_date },
        { "platforms",
            { { std::string(platform::updater::current_platform_key()),
                { { "url", url }, { "signature", signature } } } } },
    };
    return manifest.dump(2);
}

}
