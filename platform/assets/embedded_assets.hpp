// The application's own embedded data: the web interface table and the default window icon.
//
// Model: declared here, defined by the generated library `bph_embedded_assets` (built from the web build output, or
// from a fixed fallback page when the web build is off). Both return views of constant data that lives for the whole
// process; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "platform/assets/asset_table.hpp"

namespace platform::assets {

[[nodiscard]] EmbeddedAssetTable embedded_asset_table();

inline constexpr int DEFAULT_WINDOW_ICON_SIZE = 32;

// 32 x 32 pixels, RGBA with 8 bits per channel (not premultiplied), rows from top to bottom: the logo mark.
[[nodiscard]] std::span<const std::uint8_t, 4096> default_window_icon_rgba();

} // namespace platform::assets
