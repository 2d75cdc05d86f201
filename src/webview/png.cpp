/*
 * Reads the PNG header with libpng's simplified API, checks the size, and only then allocates and
 * fills the pixels.
 */
#include "webview/png.h"

#include <png.h>

#include <cstring>

namespace vpn::webview {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        return png_invalid;
    }
    // Checked before the resize, so the largest buffer is 4096 x 4096 x 4 bytes, or 64 MiB.
    if (image.width == 0 || image.height == 0 || image.width > max_png_side ||
        image.height > max_png_side) {
        png_image_free(&image);
        return png_invalid;
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return png_invalid;
    }
    return out;
}

}  // namespace vpn::webview
