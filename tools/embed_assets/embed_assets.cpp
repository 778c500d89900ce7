// Build tool: turns the web build output into the embedded asset table.
//
// Usage: embed_assets <build-output-dir> <generated-dir>
// Writes <generated-dir>/embedded_assets.cpp (the table, with the compressed bytes pulled in by `.incbin` so that no
// giant literal array reaches the compiler) and blobs/<n>.br (one Brotli stream per file).
//
// Model: single-threaded command-line program; exits non-zero with a message on standard error when anything fails.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int WINDOW_BITS = 22;

struct Asset {
    std::string key;
    fs::path source;
    std::size_t compressed_size = 0;
    std::size_t decoded_size = 0;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void write_file(const fs::path& path, std::string_view content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string compress(std::string_view input)
{
    std::string out(BrotliEncoderMaxCompressedSize(input.size()) + 64, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, WINDOW_BITS, BROTLI_MODE_GENERIC, input.size(),
            reinterpret_cast<const std::uint8_t*>(input.data()), &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string script_hash(std::string_view content)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64)) + "'";
}

// Octal escapes have a fixed width, so a following digit can never join them.
std::string cpp_string_literal(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

std::string assembler_path(const fs::path& path)
{
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

std::vector<Asset> collect(const fs::path& root)
{
    std::vector<Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        Asset asset;
        asset.source = entry.path();
        asset.key = "/" + fs::relative(entry.path(), root).generic_string();
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });
    return assets;
}

// Highest quality takes seconds per large font: spread the files over the cores.
std::vector<std::string> compress_all(const std::vector<Asset>& assets)
{
    std::vector<std::string> streams(assets.size());
    std::vector<std::string> errors(assets.size());
    std::atomic<std::size_t> next { 0 };
    auto worker = [&] {
        for (std::size_t i = next++; i < assets.size(); i = next++) {
            try {
                streams[i] = compress(read_file(assets[i].source));
            } catch (const std::exception& error) {
                errors[i] = error.what();
            }
        }
    };
    const unsigned count = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < count; ++i)
        workers.emplace_back(worker);
    for (std::thread& thread : workers)
        thread.join();
    for (const std::string& error : errors)
        if (!error.empty())
            throw std::runtime_error(error);
    return streams;
}

void run(const fs::path& input, const fs::path& output)
{
    const fs::path blobs = output / "blobs";
    fs::create_directories(blobs);
    for (const auto& old : fs::directory_iterator(blobs))
        fs::remove(old.path());

    std::vector<Asset> assets = collect(input);
    const std::vector<std::string> streams = compress_all(assets);
    std::vector<std::string> hashes;
    std::size_t total_compressed = 0;
    std::size_t total_decoded = 0;

    std::ostringstream assembly;
    assembly << "    .pushsection .rodata.bph_embedded_assets,\"a\"\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        Asset& asset = assets[i];
        const std::string content = read_file(asset.source);
        const std::string& stream = streams[i];
        asset.decoded_size = content.size();
        asset.compressed_size = stream.size();
        total_decoded += content.size();
        total_compressed += stream.size();
        if (asset.key.ends_with(".js"))
            hashes.push_back(script_hash(content));
        const fs::path blob = blobs / (std::to_string(i) + ".br");
        write_file(blob, stream);
        assembly << "    .globl bph_embedded_asset_" << i << "\n"
                 << "    .hidden bph_embedded_asset_" << i << "\n"
                 << "bph_embedded_asset_" << i << ":\n"
                 << "    .incbin " << assembler_path(fs::absolute(blob)) << "\n";
    }
    assembly << "    .popsection\n";

    std::ostringstream source;
    source << "// Generated by tools/embed_assets. Do not edit.\n"
           << "// Model: constant data in read-only memory for the life of the process.\n"
           << "#include \"platform/assets/embedded_assets.hpp\"\n\n"
           << "#include <cstdint>\n#include <string_view>\n\n"
           << "// " << assets.size() << " files, " << total_decoded << " bytes, " << total_compressed
           << " bytes compressed.\n";
    if (!assets.empty()) {
        source << "__asm__(\n";
        std::istringstream lines(assembly.str());
        for (std::string line; std::getline(lines, line);)
            source << "    " << cpp_string_literal(line + "\n") << "\n";
        source << ");\n\n";
        source << "extern \"C\" {\n";
        for (std::size_t i = 0; i < assets.size(); ++i)
            source << "extern const std::uint8_t bph_embedded_asset_" << i << "[];\n";
        source << "}\n\n";
    }
    source << "namespace platform::assets {\n\nnamespace {\n\n";
    if (!assets.empty()) {
        source << "constexpr EmbeddedAsset ENTRIES[] = {\n";
        for (std::size_t i = 0; i < assets.size(); ++i)
            source << "    {" << cpp_string_literal(assets[i].key) << ", bph_embedded_asset_" << i << ", "
                   << assets[i].compressed_size << "},\n";
        source << "};\n\n";
    }
    if (!hashes.empty()) {
        source << "constexpr std::string_view SCRIPT_HASHES[] = {\n";
        for (const std::string& hash : hashes)
            source << "    " << cpp_string_literal(hash) << ",\n";
        source << "};\n\n";
    }
    source << "} // namespace\n\n"
           << "EmbeddedAssetTable embedded_asset_table()\n{\n"
           << "    return EmbeddedAssetTable(" << (assets.empty() ? "{}" : "ENTRIES") << ", "
           << (hashes.empty() ? "{}" : "SCRIPT_HASHES") << ");\n}\n\n"
           << "} // namespace platform::assets\n";

    write_file(output / "embedded_assets.cpp", source.str());
    std::cout << "embedded " << assets.size() << " files: " << total_decoded << " bytes as " << total_compressed
              << " compressed\n";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: embed_assets <build-output-dir> <generated-dir>\n";
        return 2;
    }
    try {
        if (!fs::is_directory(argv[1]))
            throw std::runtime_error(std::string("not a directory: ") + argv[1]);
        run(argv[1], argv[2]);
    } catch (const std::exception& error) {
        std::cerr << "embed_assets: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
