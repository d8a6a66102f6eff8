/*
 * Turns a panel frame into a PNG held in memory. frame_to_png first builds the whole enlarged
 * 8-bit RGB image, then encode hands it to libpng row by row, and the write callback appends the
 * compressed bytes to the caller's vector.
 */
#include "display/snapshot.h"

#include "display/window.h"

#include <png.h>

#include <csetjmp>

namespace pandel {

namespace {

void append_to_vector(png_structp png_ptr, png_bytep data, png_size_t length) {
    auto *out = static_cast<std::vector<std::uint8_t> *>(png_get_io_ptr(png_ptr));
    out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// Only the low six bits count, so 0x7F gives 255 just as 0x3F does; 32 becomes 128 | 2 = 130.
std::uint8_t widen(std::uint8_t v) {
    v &= 0x3F;
    return static_cast<std::uint8_t>(v << 2 | v >> 4);
}

// libpng reports errors by longjmp; nothing with a destructor may live in
// this frame, so the rows are prepared by the caller.
bool encode(std::vector<std::uint8_t> &png, const std::vector<std::uint8_t> &image, int width,
            int height) {
    png_structp png_ptr = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png_ptr == nullptr)
        return false;
    png_infop info_ptr = png_create_info_struct(png_ptr);
    if (info_ptr == nullptr) {
        png_destroy_write_struct(&png_ptr, nullptr);
        return false;
    }
    // A libpng error in any call below returns here with a non-zero value. Bytes already appended
    // stay in png, so the caller has to clear it.
    if (setjmp(png_jmpbuf(png_ptr))) {
        png_destroy_write_struct(&png_ptr, &info_ptr);
        return false;
    }
    png_set_write_fn(png_ptr, &png, append_to_vector, no_flush);
    png_set_IHDR(png_ptr, info_ptr, static_cast<png_uint_32>(width),
                 static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_ptr, info_ptr);
    // Rows are packed without padding: 480 bytes at scale 1.
    const std::size_t stride = static_cast<std::size_t>(width) * 3;
    for (int row = 0; row < height; ++row)
        png_write_row(png_ptr, image.data() + stride * static_cast<std::size_t>(row));
    png_write_end(png_ptr, nullptr);
    png_destroy_write_struct(&png_ptr, &info_ptr);
    return true;
}

} // namespace

int frame_to_png(const std::uint8_t *frame, std::vector<std::uint8_t> &png, int scale) {
    // Cleared before the checks, so a rejected call also leaves no old picture behind.
    png.clear();
    if (frame == nullptr || scale < 1 || scale > 16)
        return -1;
    const int width = screen_width * scale;
    const int height = screen_height * scale;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height * 3);
    std::size_t out = 0;
    for (int y = 0; y < height; ++y) {
        // The frame is stored top row first, as a PNG is.
        const std::uint8_t *row = frame + static_cast<std::size_t>(y / scale) * screen_width * 3;
        for (int x = 0; x < width; ++x) {
            // Integer division repeats pixels: at scale 2, columns 0 and 1 read pixel 0, and
            // column 319 reads pixel 159.
            const std::uint8_t *pixel = row + static_cast<std::size_t>(x / scale) * 3;
            image[out++] = widen(pixel[0]);
            image[out++] = widen(pixel[1]);
            image[out++] = widen(pixel[2]);
        }
    }
    if (!encode(png, image, width, height)) {
        png.clear();
        return -1;
    }
    return 0;
}

} // namespace pandel
