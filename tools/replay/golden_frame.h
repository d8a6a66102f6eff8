// Golden frames: a panel frame compared pixel for pixel with a PNG kept
// beside a script, the PNG that `snapshot` writes at scale 1. A mismatch
// leaves a picture of the expected frame, the current one and where the two
// differ next to the golden file, so that a failed run in CI says what
// changed on the screen and shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pandel::replay {

// 8-bit RGB, top row first, as a PNG holds it.
struct rgb_image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 3
};

// A PNG of any colour type decoded to 8-bit RGB (alpha laid over black).
// Pictures larger than 4096 x 4096 are refused before anything is
// allocated. 0, or -1 with error set.
int png_decode(const std::vector<std::uint8_t> &png, rgb_image &image, std::string &error);
// 0, or -1 when the encoder fails (png is then empty).
int png_encode(const rgb_image &image, std::vector<std::uint8_t> &png);

struct frame_difference {
    long count = 0; // pixels that differ; 0: the images are the same
    int x = -1;     // the first differing pixel in reading order, from the top left
    int y = -1;
    std::uint32_t golden = 0; // its colours as 0xRRGGBB
    std::uint32_t current = 0;
};

// Both images must have the same size.
frame_difference compare_images(const rgb_image &golden, const rgb_image &current);

// The current image at a quarter of its brightness with every differing
// pixel in full magenta, a colour the panel's screens do not use, so that
// the changed places stand out against the dimmed screen around them.
rgb_image difference_image(const rgb_image &golden, const rgb_image &current);

// The picture a mismatch leaves: golden | current | difference_image side
// by side, each scaled up side_by_side_scale times so that a person can
// read the screens, with a grey column side_by_side_gap pixels wide between
// them. The Python client's expect_frame draws the same picture.
constexpr int side_by_side_scale = 3;
constexpr int side_by_side_gap = 8;
constexpr std::uint8_t side_by_side_grey = 0x80;
rgb_image side_by_side_image(const rgb_image &golden, const rgb_image &current);

// "golden.png" -> "golden.diff.png"; a name without ".png" gets ".diff.png".
std::string diff_path_for(const std::string &golden_path);

enum class frame_check { same, differs, failed };

// Compares the panel's current frame (a PNG at scale 1) with the golden PNG
// at golden_path. differs: message names the first differing pixel, both
// colours and the count, and the side-by-side picture has been written as
// the diff picture; failed: the
// golden file is missing or unreadable or of another size (message says
// which). A stale diff picture is removed when the frames are the same.
frame_check check_golden_frame(const std::string &golden_path,
                               const std::vector<std::uint8_t> &current_png, std::string &message);

// Writes the current frame as the new golden PNG (and removes a stale diff
// picture). 0, or -1 with error set.
int update_golden_frame(const std::string &golden_path,
                        const std::vector<std::uint8_t> &current_png, std::string &error);

} // namespace pandel::replay
