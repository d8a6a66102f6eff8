#include "display/snapshot.h"
#include "display/window.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <vector>

namespace pandel {
namespace {

// Decodes with libpng's own reader into 8-bit RGB.
bool decode(const std::vector<std::uint8_t> &png, int &width, int &height,
            std::vector<std::uint8_t> &rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr))
        return false;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

std::vector<std::uint8_t> test_frame() {
    std::vector<std::uint8_t> frame(shadow_fb_size, 0);
    // Top-left pixel (63, 32, 1), bottom-right (0, 63, 16), one in between.
    frame[0] = 63;
    frame[1] = 32;
    frame[2] = 1;
    frame[61437] = 0;
    frame[61438] = 63;
    frame[61439] = 16;
    frame[480 * 10 + 3 * 20 + 0] = 5;
    return frame;
}

TEST(snapshot, frame_becomes_an_8_bit_png_top_row_first) {
    const auto frame = test_frame();
    std::vector<std::uint8_t> png;
    ASSERT_EQ(frame_to_png(frame.data(), png), 0);
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    ASSERT_TRUE(decode(png, width, height, rgb));
    ASSERT_EQ(width, 160);
    ASSERT_EQ(height, 128);
    // v << 2 | v >> 4: 63 -> 255, 32 -> 130, 1 -> 4, 16 -> 65, 5 -> 20.
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 130);
    EXPECT_EQ(rgb[2], 4);
    EXPECT_EQ(rgb[rgb.size() - 3], 0);
    EXPECT_EQ(rgb[rgb.size() - 2], 255);
    EXPECT_EQ(rgb[rgb.size() - 1], 65);
    EXPECT_EQ(rgb[480 * 10 + 3 * 20], 20);
    EXPECT_EQ(rgb[480 * 10 + 3 * 21], 0);
}

TEST(snapshot, each_pixel_becomes_a_block_when_scaled) {
    const auto frame = test_frame();
    std::vector<std::uint8_t> png;
    ASSERT_EQ(frame_to_png(frame.data(), png, 3), 0);
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    ASSERT_TRUE(decode(png, width, height, rgb));
    ASSERT_EQ(width, 480);
    ASSERT_EQ(height, 384);
    const std::size_t stride = 480 * 3;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(rgb[y * stride + x * 3], 255) << x << "," << y;
    EXPECT_EQ(rgb[3 * 3], 0);
    EXPECT_EQ(rgb[3 * stride], 0);
    // The pixel at column 20 of row 10 covers rows 30..32, columns 60..62.
    EXPECT_EQ(rgb[32 * stride + 62 * 3], 20);
    EXPECT_EQ(rgb[33 * stride + 62 * 3], 0);
}

TEST(snapshot, bad_arguments_give_no_picture) {
    const auto frame = test_frame();
    std::vector<std::uint8_t> png = {1, 2, 3};
    EXPECT_EQ(frame_to_png(frame.data(), png, 0), -1);
    EXPECT_TRUE(png.empty());
    EXPECT_EQ(frame_to_png(frame.data(), png, 17), -1);
    EXPECT_EQ(frame_to_png(nullptr, png), -1);
}

} // namespace
} // namespace pandel
