/*
 * Checks how a scale and a state word lead to a tray picture, using the real pictures. The scale
 * picks one of four sizes, and the theme and the word pick the drawing. Colours are judged by a
 * count over the visible pixels, so soft edges don't matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "shell/tray_icons.h"

namespace vpn::shell {
namespace {

TEST(TrayIcons, ScaleThresholdsAreInclusive) {
    // Each size serves scales up to and including its own: 1.0 still gets 16 pixels, while 1.0001
    // already needs 20. Anything above 1.5 gets 32, and scales below 1 get the smallest.
    const std::vector<std::pair<double, uint32_t>> cases = {
        {0.5, 16}, {1.0, 16}, {1.0001, 20}, {1.25, 20}, {1.5, 24}, {1.75, 32}, {2.0, 32}};
    for (auto [scale, size] : cases) {
        EXPECT_EQ(tray_icon_size(scale), size) << scale;
        auto icon = load_tray_icon("on", true, scale);
        ASSERT_TRUE(icon.has_value()) << scale;
        EXPECT_EQ(icon->width, size) << scale;
    }
}

// The most common colour of the clearly visible pixels.
std::tuple<int, int, int> dominant_colour(const webview::RgbaImage& image) {
    std::map<std::tuple<int, int, int>, int> counts;
    // Four bytes make one pixel, with alpha last. The bound i + 3 keeps an incomplete pixel at the
    // end from being read.
    for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        if (image.pixels[i + 3] >= 128)
            ++counts[{image.pixels[i], image.pixels[i + 1], image.pixels[i + 2]}];
    }
    // No real channel is negative, so an image without visible pixels can't match an expected
    // colour.
    std::tuple<int, int, int> best{-1, -1, -1};
    int most = 0;
    for (auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            best = colour;
        }
    }
    return best;
}

TEST(TrayIcons, EveryPictureIsSquareInItsSizeAndDrawnInItsThemeColour) {
    // Two themes, four sizes and four words make 2 * 4 * 4 = 32 files.
    EXPECT_EQ(tray_picture_files().size(), 32u);
    const std::map<uint32_t, double> scale_for = {{16, 1.0}, {20, 1.25}, {24, 1.5}, {32, 2.0}};
    for (bool light : {true, false}) {
        for (auto [size, scale] : scale_for) {
            // A set keeps equal pictures once, so two words sharing a drawing would leave fewer
            // than four.
            std::set<std::vector<uint8_t>> distinct;
            for (const char* word : {"attention", "connecting", "on", "off"}) {
                SCOPED_TRACE(std::string(word) + (light ? " light " : " dark ") +
                             std::to_string(size));
                auto icon = load_tray_icon(word, light, scale);
                ASSERT_TRUE(icon.has_value());
                EXPECT_EQ(icon->width, size);
                EXPECT_EQ(icon->height, size);
                // A light taskbar needs the black pictures, a dark one the white.
                const int ink = light ? 0 : 255;
                EXPECT_EQ(dominant_colour(icon.value()), std::make_tuple(ink, ink, ink));
                // Byte 3 is the alpha of the first pixel, in a corner of the picture.
                EXPECT_EQ(icon->pixels[3], 0) << "the corners stay transparent";
                distinct.insert(icon->pixels);
            }
            EXPECT_EQ(distinct.size(), 4u) << "each word has a picture of its own";
        }
    }
}

TEST(TrayIcons, AnUnknownWordGetsTheOffPicture) {
    for (bool light : {true, false}) {
        auto off = load_tray_icon("off", light, 1.5);
        // An unknown word is no error: it still loads, at the size that belongs to scale 1.5.
        auto unknown = load_tray_icon("sparkling", light, 1.5);
        ASSERT_TRUE(off.has_value());
        ASSERT_TRUE(unknown.has_value());
        EXPECT_EQ(unknown->pixels, off->pixels);
        EXPECT_EQ(unknown->width, 24u);
    }
}

}  // namespace
}  // namespace vpn::shell
