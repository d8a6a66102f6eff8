// pandel-picture's conversions: the stored-row order the panel wants, the
// sizes of its windows, and BMP headers that do not match their files.
#include "tests/support/bmp_writer.h"
#include "tests/support/test_env.h"
#include "tools/picture/picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandel::picture {
namespace {

// Row 0 red, the last row blue, the rest grey; pixel (x, row) differs in
// green so that a mirrored row shows too.
rgb_image test_image(int width, int height) {
    rgb_image image;
    image.width = width;
    image.height = height;
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const bool top = row == 0, bottom = row == height - 1;
            image.pixels.push_back(top ? 255 : bottom ? 0 : 128);
            image.pixels.push_back(static_cast<std::uint8_t>(x));
            image.pixels.push_back(bottom ? 255 : top ? 0 : 128);
        }
    return image;
}

TEST(picture, the_panel_bmp_stores_the_top_row_first_with_a_positive_height) {
    const window_picture *mute = find_window("mute");
    ASSERT_NE(mute, nullptr);
    std::vector<std::uint8_t> bmp;
    std::string error;
    ASSERT_EQ(panel_bmp(test_image(16, 16), *mute, bmp, error), 0);
    ASSERT_EQ(bmp.size(), 54u + 16 * 16 * 3);
    EXPECT_EQ(bmp[22], 16); // height, positive
    EXPECT_EQ(bmp[25], 0);
    // First stored pixel: the top row's, red, as B, G, R.
    EXPECT_EQ(bmp[54], 0);
    EXPECT_EQ(bmp[55], 0);
    EXPECT_EQ(bmp[56], 255);
    // The second pixel of the row is x = 1, not mirrored.
    EXPECT_EQ(bmp[58], 1);
    // Last stored pixel: the bottom row's, blue.
    EXPECT_EQ(bmp[bmp.size() - 3], 255);
    EXPECT_EQ(bmp[bmp.size() - 1], 0);

    rgb_image back;
    ASSERT_EQ(read_panel_bmp(bmp, back, error), 0) << error;
    EXPECT_EQ(back.pixels, test_image(16, 16).pixels);
}

TEST(picture, a_picture_of_the_wrong_size_is_refused_with_the_right_one) {
    struct row {
        const char *window;
        int width, height;
        const char *message;
    };
    const row rows[] = {
        {"wallpaper", 160, 127, "the wallpaper is 160 x 128 pixels, this picture 160 x 127"},
        {"startup", 128, 160, "the start-up picture is 160 x 128 pixels"},
        {"title", 160, 128, "the title bar is 160 x 18 pixels"},
        {"mute", 32, 32, "the mute icon is 16 x 16 pixels"},
        {"pending", 15, 16, "the pending-call icon is 16 x 16 pixels"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.window);
        const window_picture *w = find_window(r.window);
        ASSERT_NE(w, nullptr);
        std::vector<std::uint8_t> bmp;
        std::string error;
        EXPECT_EQ(panel_bmp(test_image(r.width, r.height), *w, bmp, error), -1);
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
    EXPECT_EQ(find_window("call"), nullptr);
}

TEST(picture, a_bmp_whose_header_does_not_match_its_bytes_is_refused) {
    std::vector<std::uint8_t> good;
    std::string error;
    ASSERT_EQ(panel_bmp(test_image(16, 16), *find_window("mute"), good, error), 0);
    // Cut short at every length.
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        rgb_image image;
        ASSERT_EQ(read_panel_bmp(cut, image, error), -1) << n;
    }
    struct row {
        const char *name;
        std::size_t offset;
        std::uint8_t value;
        const char *message;
    };
    const row rows[] = {
        {"32 bits per pixel", 28, 32, "24-bit"},
        {"compressed", 30, 1, "uncompressed"},
        {"negative height", 25, 0xff, "negative height"},
        {"zero width", 18, 0, "width 0"},
        {"data before the header ends", 10, 20, "promises"},
        {"data offset past the end", 11, 0x10, "promises"},
        {"not BM", 0, 'X', "not a BMP"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::uint8_t> bad = good;
        bad[r.offset] = r.value;
        rgb_image image;
        EXPECT_EQ(read_panel_bmp(bad, image, error), -1);
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }
}

// Other tools write BMP rows padded to four bytes: 3 pixels take 9 bytes
// and 3 of padding, which must be skipped, not read as the next row.
TEST(picture, a_bmp_with_padded_rows_is_read_row_by_row) {
    testing::bmp_file file;
    file.width = 3;
    file.height = 2;
    // Top row first, each pixel blue, green, red; padding 0xee.
    file.pixels = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\xee\xee\xee"
                              "\x11\x12\x13\x14\x15\x16\x17\x18\x19\xee\xee\xee",
                              24);
    const std::string bytes = file.bytes();
    rgb_image image;
    std::string error;
    ASSERT_EQ(read_panel_bmp({bytes.begin(), bytes.end()}, image, error), 0) << error;
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 0x13, 0x12, 0x11,
                                                       0x16, 0x15, 0x14, 0x19, 0x18, 0x17}));
    // Without the last row's padding the file is short.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(read_panel_bmp(cut, image, error), -1);
    EXPECT_NE(error.find("promises 78 bytes"), std::string::npos) << error;
}

TEST(picture, png_files_round_trip) {
    testing::temp_dir dir;
    const std::string path = dir.path + "/p.png";
    std::string error;
    ASSERT_EQ(write_png(path, test_image(160, 18), error), 0) << error;
    rgb_image back;
    ASSERT_EQ(read_png(path, back, error), 0) << error;
    EXPECT_EQ(back.width, 160);
    EXPECT_EQ(back.height, 18);
    EXPECT_EQ(back.pixels, test_image(160, 18).pixels);
    EXPECT_EQ(read_png(dir.path + "/none.png", back, error), -1);
    EXPECT_NE(error.find("none.png"), std::string::npos) << error;
}

} // namespace
} // namespace pandel::picture
