// Model: see asset_table.hpp.
#include "platform/assets/asset_table.hpp"

#include "platform/assets/brotli_decode.hpp"

namespace platform::assets {

EmbeddedAssetTable::EmbeddedAssetTable(
    std::span<const EmbeddedAsset> entries, std::span<const std::string_view> script_hashes)
    : m_entries(entries)
    , m_script_hashes(script_hashes)
{
    // Only positions into the borrowed span are stored; the entries themselves are not copied.
    m_index.reserve(entries.size());
    // `emplace` leaves an existing key alone, so a later duplicate is ignored and the first entry
    // wins.
    for (std::size_t i = 0; i < entries.size(); ++i)
        m_index.emplace(entries[i].key, i);
}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const
{
    const auto it = m_index.find(key);
    return it == m_index.end() ? nullptr : &m_entries[it->second];
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const
{
    const EmbeddedAsset* entry = find(key);
    if (entry == nullptr)
        return std::nullopt;
    // Decodes afresh on every call; a stream that fails to decode gives nothing, the same as a
    // missing key.
    return decode_brotli({ entry->data, entry->length });
}

} // namespace platform::assets
