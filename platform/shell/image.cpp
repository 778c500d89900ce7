// PNG decoding for tray icons, with libpng's simplified API.
#include "platform/shell/shell.hpp"

#include <png.h>

namespace platform::shell {

// Only the header is read here, so width and height are known and checked before any pixel buffer
// is allocated.
std::expected<Image, std::string> decode_icon_bytes(std::span<const std::uint8_t> png_bytes)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()))
        return std::unexpected(std::string("failed to decode image: ") + image.message);
    // Setting the format after the header read makes finish_read convert any source layout to
    // 8-bit RGBA, four bytes per pixel.
    image.format = PNG_FORMAT_RGBA;
    constexpr std::uint32_t max_side = 4096;
    // Capping each side at 4096 bounds the buffer at 4096 * 4096 * 4 = 64 MiB; zero-sized images
    // are refused as well.
    if (image.width == 0 || image.height == 0 || image.width > max_side || image.height > max_side) {
        png_image_free(&image);
        return std::unexpected(std::string("failed to decode image: unsupported size"));
    }
    Image out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed back to back, matching the size PNG_IMAGE_SIZE gave the
    // buffer.
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        return std::unexpected("failed to decode image: " + message);
    }
    return out;
}

}
