// Updater figures: signature verification throughput on a 50 MB release archive, and the time of the bundle swap for
// bundles of different sizes. Needs minisign on PATH; works in a temporary directory it removes at the end.
//
// Usage: bench_updater [archive size in MB, default 50]
#include "platform/base64/base64.hpp"
#include "platform/fd/unique_fd.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/minisign.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace platform::updater;
using Clock = std::chrono::steady_clock;

namespace {

// Wall time since `start` in milliseconds, from the steady clock.
double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads the whole file as bytes; an unreadable path gives an empty string.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Any failed step prints its reason and ends the process with status 1, so later steps can assume
// every earlier one succeeded.
void must(bool ok, const std::string& what)
{
    if (!ok) {
        fmt::print(stderr, "bench_updater: {}\n", what);
        std::exit(1);
    }
}

// A gzip-compressed tar of random (incompressible) files, about `megabytes` in size.
void write_archive(const fs::path& path, std::size_t megabytes)
{
    // Each megabyte becomes its own 1 MiB entry of fresh random bytes, which gzip cannot shrink,
    // so the archive ends up about `megabytes` MiB; randombytes_buf needs the sodium_init call
    // main makes first.
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    must(archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK, "cannot write the archive");
    std::vector<unsigned char> chunk(1 << 20);
    for (std::size_t i = 0; i < megabytes; ++i) {
        randombytes_buf(chunk.data(), chunk.size());
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, fmt::format("lib/part{:03}.bin", i).c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(chunk.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, chunk.data(), chunk.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

// Takes a non-empty vector; for an even count it returns the upper of the two middle values, and
// for seven it returns index 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void bench_verification(const fs::path& dir, std::size_t megabytes)
{
    auto key_pub = dir / "key.pub";
    auto key_sec = dir / "key.key";
    // -W creates a key without a password, and stdin from /dev/null keeps minisign from prompting.
    must(std::system(
             fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null </dev/null", key_pub.string(), key_sec.string())
                 .c_str())
            == 0,
        "minisign -G failed");
    auto pub_text = read_file(key_pub);
    // The parser is given the base64 of the whole public-key file text, comment line included, not
    // the key line alone.
    auto pub_base64 = platform::base64::encode_base64(
        std::span(reinterpret_cast<const std::uint8_t*>(pub_text.data()), pub_text.size()));
    auto public_key = parse_minisign_public_key(pub_base64);
    must(public_key.has_value(), "cannot read the test key");

    auto archive_path = dir / "release.tar.gz";
    write_archive(archive_path, megabytes);
    double size_mb = static_cast<double>(fs::file_size(archive_path)) / 1e6;
    fmt::print("archive: {:.1f} MB (tar.gz of random data)\n", size_mb);

    // Both signature kinds are timed: with -l minisign signs the whole file, without it a
    // BLAKE2b-512 prehash of it.
    for (bool legacy : { false, true }) {
        auto signature_path = dir / (legacy ? "legacy.minisig" : "prehashed.minisig");
        must(std::system(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' >/dev/null </dev/null", legacy ? "-l" : "",
                 key_sec.string(), archive_path.string(), signature_path.string())
                             .c_str())
                == 0,
            "minisign -S failed");
        auto signature = parse_minisign_signature(read_file(signature_path));
        must(signature.has_value(), "cannot read the signature");
        platform::fd::UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
        // The untimed first verification also pulls the archive into the page cache, so the seven
        // timed runs measure hashing and checking rather than disk reads.
        must(verify_minisign_file(fd.get(), *signature, *public_key).has_value(), "warm-up verification failed");
        std::vector<double> runs;
        for (int i = 0; i < 7; ++i) {
            auto start = Clock::now();
            auto verified = verify_minisign_file(fd.get(), *signature, *public_key);
            runs.push_back(milliseconds_since(start));
            must(verified.has_value(), "verification failed");
        }
        // Throughput is size over seconds: e.g. 52.4 MB verified in 250 ms gives 52.4 / 0.25 = 210
        // MB/s.
        double best = *std::min_element(runs.begin(), runs.end());
        fmt::print(
            "verify {} ({}): median {:.1f} ms = {:.0f} MB/s, best {:.1f} ms = {:.0f} MB/s (file in page cache)\n",
            legacy ? "\"Ed\"" : "\"ED\"", legacy ? "legacy, whole file" : "prehashed BLAKE2b-512", median(runs),
            size_mb / (median(runs) / 1000), best, size_mb / (best / 1000));
    }
}

// Files are spread 100 per directory (entries 0-99 in d000, 100-199 in d001); each directory is
// created when its first file is written.
void make_tree(const fs::path& root, int files, std::size_t big_file_bytes)
{
    fs::create_directories(root / "bin");
    std::ofstream(root / "bin/bravik-print-helper") << "#!/bin/sh\n";
    for (int i = 0; i < files; ++i) {
        auto sub = root / "Resources" / fmt::format("d{:03}", i / 100);
        if (i % 100 == 0)
            fs::create_directories(sub);
        std::ofstream(sub / fmt::format("f{:05}", i)) << "content " << i << '\n';
    }
    // Written in whole 1 MiB blocks until the size is reached, so 200 << 20 bytes is exactly 200
    // blocks.
    if (big_file_bytes > 0) {
        std::ofstream big(root / "lib.bin", std::ios::binary);
        std::string block(1 << 20, 'x');
        for (std::size_t done = 0; done < big_file_bytes; done += block.size())
            big << block;
    }
}

void bench_swap(const fs::path& dir)
{
    struct Size {
        int files;
        std::size_t big_bytes;
    };
    // Three trees that differ only in file count, and one small tree with a single 200 MiB file,
    // so the effect of entry count and of data size can be told apart.
    for (auto size : { Size { 10, 0 }, Size { 1000, 0 }, Size { 20000, 0 }, Size { 10, 200u << 20 } }) {
        auto site = dir / fmt::format("swap-{}-{}", size.files, size.big_bytes);
        fs::create_directories(site);
        make_tree(site / "bundle", size.files, size.big_bytes);
        make_tree(site / "staging", size.files, size.big_bytes);
        // syncfs flushes the freshly written trees first, so their writeback does not fall inside
        // the timed exchanges.
        platform::fd::UniqueFd parent(::open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ::syncfs(parent.get());
        std::vector<double> exchange_only;
        std::vector<double> with_sync;
        // Each iteration exchanges twice, so the names are back in place after it; 51 samples put
        // the median at index 25.
        for (int i = 0; i < 51; ++i) {
            auto start = Clock::now();
            must(exchange_directory_entries(parent.get(), "staging", "bundle").has_value(), "exchange failed");
            exchange_only.push_back(milliseconds_since(start));
            start = Clock::now();
            must(exchange_directory_entries(parent.get(), "staging", "bundle").has_value(), "exchange failed");
            ::fsync(parent.get());
            with_sync.push_back(milliseconds_since(start));
        }
        fmt::print(
            "swap, bundle of {} files{}: exchange median {:.3f} ms, max {:.3f} ms; exchange + directory sync median "
            "{:.3f} ms, max {:.3f} ms\n",
            size.files + 1, size.big_bytes ? fmt::format(" + one {} MB file", size.big_bytes >> 20) : "",
            median(exchange_only), *std::max_element(exchange_only.begin(), exchange_only.end()), median(with_sync),
            *std::max_element(with_sync.begin(), with_sync.end()));
        fs::remove_all(site);
    }
}

}

int main(int argc, char** argv)
{
    // An argument that does not parse as a number gives 0 megabytes, which writes an archive with
    // no entries.
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
    // libsodium must be initialised before write_archive draws random bytes.
    must(sodium_init() >= 0, "libsodium failed to start");
    // The process id in the directory name keeps concurrent runs from sharing a working directory.
    auto dir = fs::temp_directory_path() / fmt::format("bph-bench-updater.{}", ::getpid());
    fs::create_directories(dir);
    bench_verification(dir, megabytes);
    bench_swap(dir);
    fs::remove_all(dir);
    return 0;
}
