// Model: stateless; libpng's simplified write API on the calling thread.
#include "platform/shell/gtk/png_write.hpp"

#include <fmt/format.h>
#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace platform::shell::gtk {

std::expected<void, std::string> check_image(const Image& image)
{
    // A zero side fails here, before the size product is computed.
    if (image.width == 0 || image.height == 0)
        return std::unexpected(fmt::format("Image of {}x{} pixels is empty", image.width, image.height));
    // 16384 x 16384 keeps width * height * 4 far from overflow and is larger than any icon.
    if (image.width > 16384 || image.height > 16384)
        return std::unexpected(fmt::format("Image of {}x{} pixels is too large", image.width, image.height));
    // Example: a 16 by 16 image needs 16 * 16 * 4 = 1024 bytes. At the 16384 limit on both sides
    // it needs 1 GiB.
    auto expected_size = std::size_t(image.width) * image.height * 4;
    if (image.rgba.size() != expected_size)
        return std::unexpected(fmt::format("Image of {}x{} pixels needs {} RGBA bytes, got {}", image.width,
            image.height, expected_size, image.rgba.size()));
    return {};
}

std::expected<void, std::string> write_png_file(const std::filesystem::path& path, const Image& image)
{
    if (auto checked = check_image(image); !checked)
        return checked;

    // O_EXCL fails when anything already has the name, so a file or link in its place is never
    // written through; the image always goes into a newly made file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
    // If this fails, the descriptor is closed here. On success `file` owns it and `fclose` closes
    // it.
    FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        auto error = fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno));
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(error);
    }

    png_image png {};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // No 8-bit conversion and a row stride of 0, so the rows are packed at width * 4 bytes each.
    int written = png_image_write_to_stdio(&png, file, 0, image.rgba.data(), 0, nullptr);
    std::string png_error = png.message;
    png_image_free(&png);
    // Flush and close are both run even after a failed write, so the stream is always released
    // before the file is unlinked.
    bool flushed = std::fflush(file) == 0;
    bool closed = std::fclose(file) == 0;
    if (!written || !flushed || !closed) {
        ::unlink(path.c_str());
        return std::unexpected(
            fmt::format("Cannot write PNG {}: {}", path.string(), written ? std::strerror(errno) : png_error));
    }
    return {};
}

}
