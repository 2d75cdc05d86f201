/*
 * Tests the PNG decoder with pictures that libpng encodes in memory, so no picture files are
 * needed. The encode helper turns raw pixels into PNG bytes, which are then decoded as they are or
 * damaged first. Good pictures must come back as RGBA with their alpha kept separate; damaged or
 * oversized ones must give an error.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>

#include "webview/png.h"

namespace vpn::webview {
namespace {

std::vector<uint8_t> encode(uint32_t width, uint32_t height, uint32_t format,
                            const std::vector<uint8_t>& pixels) {
    png_image image;
    // libpng requires the structure to be zeroed and its version set before use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    // With no buffer, this call just reports the size needed. The second call writes the data and
    // updates size, to which the vector is then cut.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

TEST(Png, DecodesToStraightRgbaWhateverTheColourType) {
    // The first pixel is half-transparent red. Its red must come back as 255; about 128 would mean
    // that the colour had been multiplied by alpha.
    std::vector<uint8_t> rgba{255, 0, 0, 128, 0, 255, 0, 255};
    auto decoded = decode_png(encode(2, 1, PNG_FORMAT_RGBA, rgba));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 1u);
    EXPECT_EQ(decoded->pixels, rgba);
    EXPECT_TRUE(decoded->valid());

    // A single grey value fills all three colours and gets full alpha, so 77 becomes 77, 77, 77,
    // 255.
    auto grey = decode_png(encode(1, 1, PNG_FORMAT_GRAY, {77}));
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->pixels, (std::vector<uint8_t>{77, 77, 77, 255}));
}

TEST(Png, RefusesDamagedAndOversizedPictures) {
    auto good = encode(2, 1, PNG_FORMAT_RGBA, std::vector<uint8_t>(8, 9));
    auto truncated = good;
    // Twenty bytes cover the 12-byte end chunk and 8 bytes of the chunk before it, so the picture
    // data itself is damaged too.
    truncated.resize(good.size() - 20);
    std::vector<uint8_t> empty;
    std::vector<uint8_t> text{'n', 'o', 't', ' ', 'p', 'n', 'g'};
    for (const auto* bytes : {&truncated, &empty, &text})
        EXPECT_TRUE(decode_png(*bytes).is_error());
    // The picture is well formed and just one pixel wider than allowed, so the size limit is the
    // reason for refusal.
    auto huge =
        encode(max_png_side + 1, 1, PNG_FORMAT_GRAY, std::vector<uint8_t>(max_png_side + 1, 0));
    EXPECT_TRUE(decode_png(huge).is_error());
}

}  // namespace
}  // namespace vpn::webview
