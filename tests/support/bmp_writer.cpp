/*
 * Builds BMP images in memory from header fields and a pixel string. Both picture makers fill a
 * bmp_file: picture_file hands it back so that a caller can still change fields, bmp_picture
 * serialises it at once. Nothing checks the fields against the pixels, so a contradictory header
 * comes out as set.
 */
#include "tests/support/bmp_writer.h"

#include <cstddef>

namespace pandel::testing {

namespace {

// Shifting makes the bytes little-endian on any host: 40 is stored as 28 00 00 00.
void put_le32(std::string &bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

} // namespace

std::string bmp_file::bytes() const {
    std::string b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put_le32(b, 2, file_size != 0 ? file_size : static_cast<std::uint32_t>(54 + pixels.size()));
    put_le32(b, 10, data_offset);
    put_le32(b, 14, 40);
    put_le32(b, 18, width);
    put_le32(b, 22, height);
    b[26] = 1;
    b[28] = 24;
    put_le32(b, 46, colours_used);
    return b + pixels;
}

bmp_file picture_file(int width, int height, const std::function<std::int32_t(int, int)> &colour) {
    bmp_file f;
    f.width = static_cast<std::uint32_t>(width);
    f.height = static_cast<std::uint32_t>(height);
    f.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c) {
            // Unsigned, so that the shifts are plain for negative colours too; 0x112233 is stored
            // as 33 22 11.
            const auto v = static_cast<std::uint32_t>(colour(c, r));
            f.pixels += static_cast<char>(v & 0xFF);
            f.pixels += static_cast<char>((v >> 8) & 0xFF);
            f.pixels += static_cast<char>((v >> 16) & 0xFF);
        }
    return f;
}

std::string bmp_picture(int width, int height, unsigned seed) {
    bmp_file f;
    f.width = static_cast<std::uint32_t>(width);
    f.height = static_cast<std::uint32_t>(height);
    const std::size_t pixel_bytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    f.pixels.resize(pixel_bytes);
    // With seed 1 the bytes run 31, 38, 45 and so on, modulo 256.
    for (std::size_t i = 0; i < pixel_bytes; ++i)
        f.pixels[i] = static_cast<char>((i * 7 + seed * 31) & 0xFF);
    return f.bytes();
}

} // namespace pandel::testing
