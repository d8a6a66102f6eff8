/*
 * Checks the conversion of a panel frame to PNG by decoding the result with libpng and comparing
 * pixels. A frame with three coloured pixels is converted at several scales, and each chosen pixel
 * must fill its whole block. Bad arguments must give -1 and leave no picture behind.
 */
#include "display/snapshot.h"
#include "display/window.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace pandel {
namespace {

// Decodes with libpng's own reader into 8-bit RGB.
bool decode(const std::vector<std::uint8_t> &png, int &width, int &height,
            std::vector<std::uint8_t> &rgb) {
    png_image image{};
    // libpng refuses the image unless the version is set before the read begins.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return false;
    // Must come before the size is taken, since PNG_IMAGE_SIZE depends on the format: 160 x 128 in
    // RGB needs 61440 bytes.
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without gaps, which the index arithmetic of the test
    // relies on.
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
    // The last pixel starts at (127 * 160 + 159) * 3 = 61437.
    frame[61437] = 0;
    frame[61438] = 63;
    frame[61439] = 16;
    // A row takes 160 * 3 = 480 bytes, so this is the red channel of pixel (20, 10).
    frame[480 * 10 + 3 * 20 + 0] = 5;
    return frame;
}

// Each panel pixel becomes a scale x scale block of 8-bit RGB, top row
// first; each 6-bit channel v becomes v << 2 | v >> 4: 63 -> 255, 32 -> 130,
// 1 -> 4, 16 -> 65, 5 -> 20.
TEST(snapshot, each_pixel_becomes_a_block_of_its_8_bit_colour) {
    // The black neighbours of the coloured pixels show that no block spills over or is shifted.
    const struct {
        int x, y; // on the panel, from the top left
        std::array<int, 3> colour;
    } pixels[] = {
        {0, 0, {255, 130, 4}}, {1, 0, {0, 0, 0}},   {0, 1, {0, 0, 0}},   {20, 10, {20, 0, 0}},
        {21, 10, {0, 0, 0}},   {20, 11, {0, 0, 0}}, {19, 10, {0, 0, 0}}, {159, 127, {0, 255, 65}},
    };
    const auto frame = test_frame();
    // 16 is the largest scale accepted, as the next test has 17 refused; the picture is then 2560
    // x 2048.
    for (int scale : {1, 3, 16}) {
        SCOPED_TRACE(scale);
        std::vector<std::uint8_t> png;
        ASSERT_EQ(frame_to_png(frame.data(), png, scale), 0);
        int width = 0, height = 0;
        std::vector<std::uint8_t> rgb;
        ASSERT_TRUE(decode(png, width, height, rgb));
        ASSERT_EQ(width, 160 * scale);
        ASSERT_EQ(height, 128 * scale);
        for (const auto &p : pixels) {
            for (int dy = 0; dy < scale; ++dy) {
                for (int dx = 0; dx < scale; ++dx) {
                    // At scale 3 the block of pixel (20, 10) starts at (30 * 480 + 60) * 3 =
                    // 43380.
                    const std::size_t at =
                        (static_cast<std::size_t>(p.y * scale + dy) * width + p.x * scale + dx) * 3;
                    ASSERT_EQ((std::array<int, 3>{rgb[at], rgb[at + 1], rgb[at + 2]}), p.colour)
                        << "pixel " << p.x << "," << p.y << " + " << dx << "," << dy;
                }
            }
        }
    }
}

TEST(snapshot, bad_arguments_give_no_picture) {
    const auto frame = test_frame();
    // Starts with old bytes, so that the empty result shows the refused call cleared them.
    std::vector<std::uint8_t> png = {1, 2, 3};
    EXPECT_EQ(frame_to_png(frame.data(), png, 0), -1);
    EXPECT_TRUE(png.empty());
    EXPECT_EQ(frame_to_png(frame.data(), png, 17), -1);
    EXPECT_EQ(frame_to_png(nullptr, png), -1);
}

} // namespace
} // namespace pandel
