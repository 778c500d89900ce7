/*
 * Copies the embedded table's entries so a test can find entries by prefix and suffix, drop them,
 * or swap their bytes for newly Brotli-compressed content, then hand a table built from these
 * entries to a session. Replaced bytes live in a deque of buffers, which keeps every earlier
 * buffer where it is when another is added, so entries that point into those buffers stay valid.
 * Entries that are not replaced keep pointing at the embedded bytes themselves.
 */
#include "tests/support/webview_session_assets.hpp"

#include "platform/assets/embedded_assets.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace test_support::webview {

namespace assets = platform::assets;

EditedAssetTable::EditedAssetTable()
{
    auto embedded = assets::embedded_asset_table();
    // Only the entry records are copied; their data pointers still refer to the embedded bytes
    // until `replace` points one at an owned buffer.
    m_entries.assign(embedded.entries().begin(), embedded.entries().end());
}

std::expected<std::string, std::string> EditedAssetTable::find_key(
    std::string_view prefix, std::string_view suffix) const
{
    std::vector<std::string> found;
    for (auto const& entry : m_entries)
        if (entry.key.starts_with(prefix) && entry.key.ends_with(suffix))
            found.emplace_back(entry.key);
    // Zero matches and several matches are both errors; with two hashed chunks matching, the text
    // reads "2 entries match /assets/update-*.js: " followed by both keys.
    if (found.size() != 1)
        return std::unexpected(
            fmt::format("{} entries match {}*{}: {}", found.size(), prefix, suffix, fmt::join(found, ", ")));
    return found.front();
}

bool EditedAssetTable::remove(std::string_view key)
{
    // Erases every entry with that key, so true means at least one was removed.
    return std::erase_if(m_entries, [&](auto const& entry) { return entry.key == key; }) > 0;
}

std::expected<void, std::string> EditedAssetTable::replace(std::string_view key, std::string_view content)
{
    auto entry = std::ranges::find(m_entries, key, &assets::EmbeddedAsset::key);
    if (entry == m_entries.end())
        return std::unexpected(fmt::format("no entry {}", key));
    // The window size of the embedded streams, so the decoder sees what a build would have given it.
    auto& bytes = m_owned.emplace_back(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    // In and out: the buffer's capacity goes in, and Brotli writes back the number of bytes it
    // produced.
    std::size_t size = bytes.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, content.size(),
            reinterpret_cast<const std::uint8_t*>(content.data()), &size, bytes.data()))
        return std::unexpected(fmt::format("cannot compress the new {}", key));
    // Shrinking does not move the buffer, because it only gets smaller, so the pointer taken below
    // stays valid for as long as this object lives.
    bytes.resize(size);
    entry->data = bytes.data();
    entry->length = bytes.size();
    return {};
}

assets::EmbeddedAssetTable EditedAssetTable::table() const
{
    return assets::EmbeddedAssetTable(m_entries);
}

}
