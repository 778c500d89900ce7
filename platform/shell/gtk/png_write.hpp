// PNG encoding of RGBA images for the tray (the indicator host reads the icon from a file). Any thread.
#pragma once

#include "platform/shell/types.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace platform::shell::gtk {

// An image the backend can draw: non-empty and exactly width * height * 4 bytes.
[[nodiscard]] std::expected<void, std::string> check_image(const Image& image);

// Writes `image` as an 8-bit RGBA PNG to `path`, created with mode 0600; a half-written file is removed.
[[nodiscard]] std::expected<void, std::string> write_png_file(const std::filesystem::path& path, const Image& image);

}
