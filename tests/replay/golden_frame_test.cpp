/*
 * Checks the comparison of a screen frame with a stored golden PNG: when the two match, when they
 * differ, when the golden picture cannot be used, and how it is updated. Raw frames are built in
 * memory, encoded with the same encoder the tool uses, and written to disk as the golden picture.
 * The check then gets a second encoded frame, and the tests judge it by its result, its message
 * and the difference picture it leaves or removes. The last two tests need no disk: one covers
 * file naming, the other the decoder's size limit.
 */
#include "tools/replay/golden_frame.h"

#include "display/snapshot.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <fstream>
#include <iterator>

namespace pandel::replay {
namespace {

using pandel::testing::temp_dir;

// 61440 bytes, three per pixel, so one row is 480 bytes and pixel (x, y) starts at 480 * y + 3 *
// x.
constexpr std::size_t frame_bytes = 160 * 128 * 3;

// A failed encoding is recorded but does not stop the caller, since ASSERT cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> png_of(const std::vector<std::uint8_t> &frame) {
    std::vector<std::uint8_t> png;
    EXPECT_EQ(frame_to_png(frame.data(), png), 0);
    return png;
}

// A frame with a white band across rows 10..19 on black.
std::vector<std::uint8_t> banded_frame() {
    std::vector<std::uint8_t> frame(frame_bytes, 0);
    // Bytes 4800 to 9599. A channel value of 63 comes out as 255 in the PNG, so the band is pure
    // white.
    for (std::size_t i = 480 * 10; i < 480 * 20; ++i)
        frame[i] = 63;
    return frame;
}

// A black RGB picture of any size, as another tool would have written it.
std::vector<std::uint8_t> png_of_size(int width, int height) {
    png_image image{};
    // libpng refuses the structure unless the version is set; the other fields must start at zero.
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0);
    png_alloc_size_t size = 0;
    // With no buffer this call only reports the size needed. libpng returns nonzero on success,
    // unlike the project's functions, which return 0.
    EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
    std::vector<std::uint8_t> png(size);
    EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr),
              0);
    // The second call sets size to the bytes really written, so anything beyond them is dropped.
    png.resize(size);
    return png;
}

void write_bytes(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    // Replaces an existing file. The stream closes on return, so a check that follows reads the
    // whole content.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class golden_frame : public ::testing::Test {
  protected:
    std::string golden() const { return dir.path + "/idle.png"; }
    std::string diff() const { return dir.path + "/idle.diff.png"; }
    temp_dir dir;
};

TEST_F(golden_frame, the_same_frame_matches_and_clears_a_stale_diff_picture) {
    write_bytes(golden(), png_of(banded_frame()));
    write_bytes(diff(), {1, 2, 3});
    std::string message;
    EXPECT_EQ(check_golden_frame(golden(), png_of(banded_frame()), message), frame_check::same)
        << message;
    EXPECT_FALSE(exists(diff()));
}

TEST_F(golden_frame, a_changed_pixel_is_named_counted_and_marked_in_the_diff_picture) {
    write_bytes(golden(), png_of(banded_frame()));
    auto changed = banded_frame();
    // x 7, y 12 from the top: white becomes (0, 32, 0) -> #008200; and two
    // more pixels further down.
    changed[480 * 12 + 3 * 7 + 0] = 0;
    // 32 out of 63 becomes 130, which is the 82 in #008200.
    changed[480 * 12 + 3 * 7 + 1] = 32;
    changed[480 * 12 + 3 * 7 + 2] = 0;
    // The smallest possible step in one channel must already count as a changed pixel.
    changed[480 * 100 + 3 * 5] = 1;
    // Byte 61439, the last of the frame, so a comparison that stops early would miss it.
    changed[480 * 127 + 3 * 159 + 2] = 63;
    std::string message;
    ASSERT_EQ(check_golden_frame(golden(), png_of(changed), message), frame_check::differs);
    // Five bytes differ but they belong to three pixels; the message names the topmost one.
    EXPECT_NE(message.find("3 pixels"), std::string::npos) << message;
    EXPECT_NE(message.find("x=7 y=12"), std::string::npos) << message;
    EXPECT_NE(message.find("#ffffff expected, #008200 now"), std::string::npos) << message;
    EXPECT_NE(message.find(diff()), std::string::npos) << message;

    // Expected | now | difference, each scaled up, grey columns between.
    rgb_image picture;
    std::string error;
    ASSERT_EQ(png_decode(read_bytes(diff()), picture, error), 0) << error;
    constexpr int scale = side_by_side_scale, gap = side_by_side_gap;
    ASSERT_EQ(picture.width, 3 * 160 * scale + 2 * gap);
    ASSERT_EQ(picture.height, 128 * scale);
    auto at = [&](int part, int x, int y) {
        // Reads the bottom right corner of the scaled block, so a block that is too small or
        // shifted shows up. At a scale of 2, x 7 of the first part would be column 15.
        const int px = part * (160 * scale + gap) + x * scale + scale - 1;
        const std::uint8_t *p =
            picture.pixels.data() +
            (static_cast<std::size_t>(y * scale + scale - 1) * picture.width + px) * 3;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(0, 7, 12), (std::array<int, 3>{255, 255, 255}));
    EXPECT_EQ(at(1, 7, 12), (std::array<int, 3>{0, 130, 0}));
    EXPECT_EQ(at(2, 7, 12), (std::array<int, 3>{255, 0, 255}));
    EXPECT_EQ(at(2, 5, 100), (std::array<int, 3>{255, 0, 255}));
    EXPECT_EQ(at(2, 159, 127), (std::array<int, 3>{255, 0, 255}));
    // Unchanged pixels are the frame at a quarter of its brightness.
    EXPECT_EQ(at(2, 8, 12), (std::array<int, 3>{63, 63, 63}));
    EXPECT_EQ(at(2, 8, 30), (std::array<int, 3>{0, 0, 0}));
    const std::uint8_t *column = picture.pixels.data() + static_cast<std::size_t>(160 * scale) * 3;
    EXPECT_EQ((std::array<int, 3>{column[0], column[1], column[2]}),
              (std::array<int, 3>{128, 128, 128}));
}

TEST_F(golden_frame, a_golden_picture_that_cannot_be_compared_fails_with_the_reason) {
    struct row {
        const char *name;
        std::vector<std::uint8_t> golden; // empty: no file at all
        const char *reason;
    };
    std::vector<std::uint8_t> scaled;
    ASSERT_EQ(frame_to_png(banded_frame().data(), scaled, 2), 0);
    auto cut = png_of(banded_frame());
    // The signature at the start survives, so the failure has to come from decoding and not from
    // the "not a PNG" test.
    cut.resize(cut.size() / 2);
    const row rows[] = {
        {"missing", {}, "--update-frames"},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a'}, "not a PNG"},
        {"a snapshot at scale 2", scaled, "320 x 256 pixels, the panel 160 x 128"},
        {"another height", png_of_size(160, 127), "160 x 127 pixels, the panel 160 x 128"},
        {"another width", png_of_size(161, 128), "161 x 128 pixels, the panel 160 x 128"},
        {"cut short", cut, "cannot be decoded"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Keeps the rows independent of their order: a row without a picture must not find the one
        // before it.
        std::remove(golden().c_str());
        if (!r.golden.empty())
            write_bytes(golden(), r.golden);
        std::string message;
        EXPECT_EQ(check_golden_frame(golden(), png_of(banded_frame()), message),
                  frame_check::failed);
        EXPECT_NE(message.find(r.reason), std::string::npos) << message;
        EXPECT_FALSE(exists(diff()));
    }
}

TEST_F(golden_frame, update_writes_the_frame_that_the_next_check_matches) {
    // Starts from a black golden picture, so the match below can only come from the update.
    write_bytes(golden(), png_of(std::vector<std::uint8_t>(frame_bytes, 0)));
    write_bytes(diff(), {1});
    std::string error;
    ASSERT_EQ(update_golden_frame(golden(), png_of(banded_frame()), error), 0) << error;
    EXPECT_FALSE(exists(diff()));
    EXPECT_EQ(read_bytes(golden()), png_of(banded_frame()));
    EXPECT_EQ(check_golden_frame(golden(), png_of(banded_frame()), error), frame_check::same);
    // The parent directory does not exist, and the update reports this instead of creating it.
    EXPECT_EQ(update_golden_frame(dir.path + "/no/such/dir.png", png_of(banded_frame()), error),
              -1);
}

TEST(golden_frame_names, the_diff_picture_sits_beside_the_golden_one) {
    EXPECT_EQ(diff_path_for("screens/idle.png"), "screens/idle.diff.png");
    EXPECT_EQ(diff_path_for("idle"), "idle.diff.png");
    // A bare ".png" has no name before the suffix, so the new ending is appended and not swapped
    // in.
    EXPECT_EQ(diff_path_for(".png"), ".png.diff.png");
}

TEST(png_decode, refuses_a_picture_larger_than_any_frame_before_allocating) {
    // A well-formed header claiming 100000 x 100000 pixels and an empty
    // data chunk.
    std::vector<std::uint8_t> png = {
        0x89, 'P',  'N',  'G',  '\r', '\n', 0x1a, '\n', 0,    0,   0,   13,   'I',  'H',  'D',
        'R',  0,    1,    0x86, 0xa0, 0,    1,    0x86, 0xa0, 8,   2,   0,    0,    0,    0x27,
        0x30, 0x9c, 0x9f, 0,    0,    0,    0,    'I',  'D',  'A', 'T', 0x35, 0xaf, 0x06, 0x1e};
    rgb_image image;
    std::string error;
    EXPECT_EQ(png_decode(png, image, error), -1);
    EXPECT_NE(error.find("100000 x 100000 pixels is larger than any frame"), std::string::npos)
        << error;
    // At three bytes per pixel the claimed size would need 30 GB, so the refusal must come before
    // the pixel buffer is sized.
    EXPECT_TRUE(image.pixels.empty());
}

} // namespace
} // namespace pandel::replay
