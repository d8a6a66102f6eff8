/*
 * Binds each glyph table to its name and cell size, points the three size choices at these
 * records, and checks the table sizes at compile time.
 */
#include "display/font.h"

namespace pandel {

const font_desc font_vga_6x11 = {"ProFont6x11", 6, 11, fontdata_6x11};
const font_desc font_sun_8x16 = {"SUN8x16", 8, 16, fontdata_sun8x16};
const font_desc font_sun_12x22 = {"SUN12x22", 12, 22, fontdata_sun12x22};

const font_desc *const small_font = &font_vga_6x11;
const font_desc *const middle_font = &font_sun_8x16;
const font_desc *const large_font = &font_sun_12x22;

// Every table holds exactly 256 glyphs of its font's size.
static_assert(sizeof(fontdata_6x11) == 256 * 11 * 1);
static_assert(sizeof(fontdata_sun8x16) == 256 * 16 * 1);
// Twelve pixels take (12 + 7) / 8 = 2 bytes a row, so 256 * 22 * 2 = 11264.
static_assert(sizeof(fontdata_sun12x22) == 256 * 22 * 2);

} // namespace pandel
