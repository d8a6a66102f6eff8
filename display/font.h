// The three bitmap fonts of the panel. Their glyph tables are the Linux
// console fonts of the same names, generated into the build tree from the
// kernel sources (cmake/fonts.cmake); each holds 256 glyphs.
//
// Glyph g starts at data + g * height * bytes_per_row, rows top first; the
// most significant bit of a row's first byte is the leftmost pixel.
#pragma once

#include <cstdint>

namespace pandel {

struct font_desc {
    const char *name;
    std::int32_t width;
    std::int32_t height;
    const std::uint8_t *data;
};

// A glyph row takes whole bytes: ceil(width / 8).
constexpr int font_bytes_per_row(const font_desc &font) {
    return (font.width + 7) / 8;
}

extern const std::uint8_t fontdata_6x11[2816];
extern const std::uint8_t fontdata_sun8x16[4096];
extern const std::uint8_t fontdata_sun12x22[11264];

extern const font_desc font_vga_6x11;  // "ProFont6x11", 6 x 11
extern const font_desc font_sun_8x16;  // "SUN8x16", 8 x 16
extern const font_desc font_sun_12x22; // "SUN12x22", 12 x 22

extern const font_desc *const small_font;
extern const font_desc *const middle_font;
extern const font_desc *const large_font;

} // namespace pandel
