// The table of web interface files compiled into the program.
//
// Model: entries point into read-only data that lives for the whole process (or, in tests, outlives the table); the
// table only borrows them. After construction the table is immutable and may be read from any thread. Lookups decode
// anew on every call and cache nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::assets {

struct EmbeddedAsset {
    std::string_view key; // "/index.html": path below the build output, leading "/", case-sensitive
    const std::uint8_t* data; // one complete Brotli stream
    std::size_t length; // bytes of `data`
};

class EmbeddedAssetTable {
public:
    EmbeddedAssetTable() = default;
    // When two entries share a key, the first one wins.
    explicit EmbeddedAssetTable(
        std::span<const EmbeddedAsset> entries, std::span<const std::string_view> script_hashes = {});

    [[nodiscard]] std::span<const EmbeddedAsset> entries() const { return m_entries; }
    // "'sha256-<base64>'" for every script file; carried for a content-security policy, not read at run time.
    [[nodiscard]] std::span<const std::string_view> script_hashes() const { return m_script_hashes; }

    [[nodiscard]] const EmbeddedAsset* find(std::string_view key) const;
    // The decoded bytes of the entry with exactly this key; nothing when absent or when its stream does not decode.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

private:
    std::span<const EmbeddedAsset> m_entries;
    std::span<const std::string_view> m_script_hashes;
    std::unordered_map<std::string_view, std::size_t> m_index;
};

} // namespace platform::assets
