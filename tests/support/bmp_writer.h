// BMP files as the panel's pictures are stored: a 54-byte header, then
// 24-bit pixels, bottom row first unless the height says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pandel::testing {

// A BMP file whose header fields can be set to anything, then the pixel
// area as given.
struct bmp_file {
    std::uint32_t file_size = 0; // 0: 54 + the pixel area
    std::uint32_t data_offset = 54;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t colours_used = 0;
    std::string pixels;

    std::string bytes() const;
};

// A picture of width x height whose pixel (c, r) (r = 0 the top row) has
// colour(c, r), stored top row first in blue, green, red order.
bmp_file picture_file(int width, int height, const std::function<std::int32_t(int, int)> &colour);

// An uncompressed 24-bit BMP of width x height whose pixel bytes follow
// from seed.
std::string bmp_picture(int width, int height, unsigned seed);

} // namespace pandel::testing
