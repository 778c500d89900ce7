// Answering the web views' requests to the app scheme from the embedded table.
//
// Model: pure function over a borrowed table, callable from any thread; each answer owns a freshly decoded copy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/assets/asset_table.hpp"

namespace platform::assets {

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::string key; // the entry that answered; empty with status 500
};

// `path` is the path part of the requested URL, still percent-encoded. Every path that names no file is answered
// with the entry page, so the 500 answer means "/index.html" itself is missing or broken.
[[nodiscard]] AssetResponse serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view path);

// The type recognised from the first bytes of a file, or empty when they say nothing beyond plain text.
[[nodiscard]] std::string_view sniff_content_type(std::span<const std::uint8_t> bytes);

} // namespace platform::assets
