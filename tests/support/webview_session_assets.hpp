// Test support: the application's embedded web interface table with files left out or replaced, to serve pages a
// build that differs from the one they were built with (a chunk gone after an update, a chunk that fails).
//
// Model: starts as a copy of the embedded table's entries; entries it adds own their compressed bytes here. The table
// that `table()` gives borrows from this object, which must outlive every session that serves it. Not thread-safe
// while being edited; read-only afterwards.
#pragma once

#include "platform/assets/asset_table.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::webview {

class EditedAssetTable {
public:
    EditedAssetTable();
    EditedAssetTable(const EditedAssetTable&) = delete;
    EditedAssetTable& operator=(const EditedAssetTable&) = delete;

    // The key of the one entry that starts with `prefix` and ends with `suffix` ("/assets/update-", ".js"): build
    // hashes make the full names unknown to tests. An error when none or more than one match.
    [[nodiscard]] std::expected<std::string, std::string> find_key(
        std::string_view prefix, std::string_view suffix) const;

    // False when there is no entry with that key.
    bool remove(std::string_view key);
    // The entry's bytes become `content` (compressed here).
    [[nodiscard]] std::expected<void, std::string> replace(std::string_view key, std::string_view content);

    [[nodiscard]] platform::assets::EmbeddedAssetTable table() const;

private:
    std::vector<platform::assets::EmbeddedAsset> m_entries;
    std::deque<std::vector<std::uint8_t>> m_owned;
};

}
