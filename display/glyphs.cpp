// The bitmap fonts' glyphs on the panel: one glyph into a cell window, the
// character cells drawn straight into the frame buffer, and the lines of
// text laid out over a window.
#include "display/window.h"

#include "display/frame_buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace pandel {

namespace {

// backdrop (a cell of an over-long line, a line above the panel) or a missing
// backdrop reads as transparent, which is what root holds before any picture.
std::int32_t backdrop_pixel(const window *backdrop, long long x, long long y) {
    if (backdrop == nullptr || !backdrop->pixels)
        return colour_transparent;
    const long long column = x - backdrop->x;
    const long long row = window_top(*backdrop) - y;
    if (column < 0 || column >= backdrop->width || row < 0 || row >= backdrop->height)
        return colour_transparent;
    return backdrop->pixels[static_cast<std::size_t>(row * backdrop->width + column)];
}

} // namespace

void font2window(unsigned char character, window *cell, const window *backdrop,
                 const font_desc *font) {
    if (cell == nullptr || !cell->pixels || font == nullptr || font->data == nullptr)
        return;
    if (cell->width != font->width || cell->height != font->height)
        return;
    const int row_bytes = font_bytes_per_row(*font);
    const std::uint8_t *glyph =
        font->data + static_cast<std::size_t>(character) * font->height * row_bytes;
    const long long top = window_top(*cell);
    for (int i = 0; i < font->height; ++i) {
        const std::uint8_t *row = glyph + i * row_bytes;
        for (int j = 0; j < font->width; ++j) {
            const bool ink = (row[j / 8] >> (7 - j % 8)) & 1;
            std::int32_t colour;
            if (ink)
                colour = cell->fg;
            else if (cell->bg != colour_transparent)
                colour = cell->bg;
            else
                colour = backdrop_pixel(backdrop, static_cast<long long>(cell->x) + j, top - i);
            cell->pixels[static_cast<std::size_t>(i) * font->width + j] = colour;
        }
    }
}

namespace {

// A cell's colours, after inheritance from its window.
struct cell_colours {
    std::int32_t bg;
    std::int32_t fg;
};

// Where the frame buffer shows the clear colour of a line's cells already:
// the rectangle of their window, whose backdrop has just been painted from
// the same picture or in the same background. Screen columns [x0, x1),
// rows [y0, y1].
struct painted_rect {
    bool valid;
    long long x0, x1, y0, y1;
};

// A byte with its bits in the opposite order: glyph rows store their
// leftmost pixel in the top bit, the drawing below wants it in bit 0.
constexpr std::array<std::uint8_t, 256> make_reversed_bytes() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        for (int k = 0; k < 8; ++k)
            r |= ((b >> k) & 1) << (7 - k);
        table[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(r);
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> reversed_bytes = make_reversed_bytes();

// Glyph columns [from, to) of a row whose column j is bit j;
// 0 <= from, to <= 32.
std::uint32_t column_mask(long long from, long long to) {
    if (from >= to)
        return 0;
    const std::uint32_t before_to = to >= 32 ? ~0u : (1u << to) - 1;
    const std::uint32_t before_from = (1u << from) - 1;
    return before_to & ~before_from;
}

// The glyph's row with column j at bit j. The fonts' rows are one or two
// bytes; wider ones take the loop.
std::uint32_t glyph_row_bits(const std::uint8_t *row, int row_bytes) {
    if (row_bytes == 1)
        return reversed_bytes[row[0]];
    if (row_bytes == 2)
        return reversed_bytes[row[0]] | static_cast<std::uint32_t>(reversed_bytes[row[1]]) << 8;
    std::uint32_t bits = 0;
    for (int k = 0; k < row_bytes; ++k)
        bits |= static_cast<std::uint32_t>(reversed_bytes[row[k]]) << (8 * k);
    return bits;
}

// One character cell, drawn straight into the frame buffer: what creating
// the cell window, rendering the glyph into it, showing it and destroying
// it would leave there, without the window. Clear glyph pixels of a
// transparent cell show the backdrop; where `known` covers them, they are
// on the panel already and only the ink is written.
void draw_cell(unsigned char character, long long cell_x, long long bottom, const font_desc &font,
               cell_colours colours, const window *backdrop, const painted_rect &known) {
    const int row_bytes = font_bytes_per_row(font);
    const std::uint8_t *glyph =
        font.data + static_cast<std::size_t>(character) * font.height * row_bytes;
    const long long top = bottom + font.height - 1;
    const on_panel v = visible_part(cell_x, top, font.width, font.height);
    if (v.c0 >= v.c1)
        return;
    std::uint8_t ink[3];
    put_panel_colour(ink, colours.fg);
    // Column j of the cell in row i is line[3 * (j - c0)], rows 480 bytes
    // apart.
    std::uint8_t *line = fb_at(cell_x + v.c0, top - v.r0);
    auto ink_only = [&](std::uint32_t bits) {
        std::uint8_t *column0 = line - 3 * v.c0;
        for (; bits != 0; bits &= bits - 1)
            std::memcpy(column0 + 3 * std::countr_zero(bits), ink, 3);
    };

    // The common case: the whole cell lies where its clear pixels are shown
    // already, and only its ink is written.
    if (known.valid && cell_x + v.c0 >= known.x0 && cell_x + v.c1 <= known.x1 &&
        top - v.r0 <= known.y1 && top - (v.r1 - 1) >= known.y0) {
        const std::uint32_t visible = column_mask(v.c0, v.c1);
        for (long long i = v.r0; i < v.r1; ++i, line += fb_row_bytes)
            ink_only(glyph_row_bits(glyph + i * row_bytes, row_bytes) & visible);
        return;
    }

    std::uint8_t paper[3];
    put_panel_colour(paper, colours.bg);
    const bool transparent = colours.bg == colour_transparent;
    for (long long i = v.r0; i < v.r1; ++i, line += fb_row_bytes) {
        const long long y = top - i;
        const std::uint32_t bits = glyph_row_bits(glyph + i * row_bytes, row_bytes);
        // Columns [k0, k1) of the row show their clear colour already.
        long long k0 = v.c1;
        long long k1 = v.c1;
        if (known.valid && y >= known.y0 && y <= known.y1) {
            k0 = std::clamp(known.x0 - cell_x, v.c0, v.c1);
            k1 = std::clamp(known.x1 - cell_x, k0, v.c1);
        }
        auto every_pixel = [&](long long from, long long to) {
            if (!transparent) {
                // Paper over the whole span, then the ink over it.
                for (long long j = from; j < to; ++j)
                    std::memcpy(line + 3 * (j - v.c0), paper, 3);
                ink_only(bits & column_mask(from, to));
                return;
            }
            for (long long j = from; j < to; ++j) {
                std::uint8_t *p = line + 3 * (j - v.c0);
                if ((bits >> j) & 1)
                    std::memcpy(p, ink, 3);
                else
                    put_panel_colour(p, backdrop_pixel(backdrop, cell_x + j, y));
            }
        };
        every_pixel(v.c0, k0);
        ink_only(bits & column_mask(k0, k1));
        every_pixel(k1, v.c1);
    }
}

} // namespace

void lay_out_lines(const text_line *lines, const window *w, bool plain_only, bool backdrop_shown) {
    long long total = 0;
    for (const text_line *line = lines; line->len != 0; ++line)
        if (line->font != nullptr)
            total += line->font->height;
    if (total == 0)
        return;
    // A third of the spare rows above the lines, two thirds below; negative
    // when they do not fit, and the first line then starts above the window.
    const long long margin = (w->height - total) / 3;
    long long top = window_top(*w) - margin;
    const window *backdrop = w->own_pixels != 0 ? w : display.root;
    for (const text_line *line = lines; line->len != 0; ++line) {
        const font_desc *font = line->font;
        if (font == nullptr)
            continue;
        long long x0;
        if (!plain_only && line->align_left == 1)
            x0 = 0;
        else
            x0 = w->x + (w->width - static_cast<long long>(font->width) * line->len) / 2;
        const bool reverse = !plain_only && line->style == STYLE_REVERSE;
        const std::int32_t bg = reverse ? 0 : colour_transparent;
        const std::int32_t fg = reverse ? 0xFFFFFF : colour_transparent;
        // The cell window inherits every negative colour from its window.
        const cell_colours colours{bg < 0 ? w->bg : bg, fg < 0 ? w->fg : fg};
        // A clear pixel of these cells has the colour the backdrop painted
        // when both come from the same picture, or are the same background.
        const bool same_paper = colours.bg == colour_transparent
                                    ? w->own_pixels != 0 || w->bg == colour_transparent
                                    : w->own_pixels == 0 && w->bg == colours.bg;
        const painted_rect known{backdrop_shown && same_paper, w->x,
                                 static_cast<long long>(w->x) + w->width, w->y, window_top(*w)};
        const long long bottom = top - font->height + 1;
        const bool fits_fast_path = font->data != nullptr && font->width <= 32;
        for (int i = 0; i < line->len; ++i) {
            const long long cell_x = x0 + static_cast<long long>(i) * font->width;
            // A cell wholly off the panel would draw nothing.
            if (cell_x >= screen_width || cell_x + font->width <= 0 || bottom >= screen_height ||
                top < 0)
                continue;
            const unsigned char character =
                i < text_line_chars ? static_cast<unsigned char>(line->chars[i]) : 0;
            if (fits_fast_path) {
                draw_cell(character, cell_x, bottom, *font, colours, backdrop, known);
                continue;
            }
            window *cell =
                create_window(static_cast<std::int32_t>(cell_x), static_cast<std::int32_t>(bottom),
                              font->width, font->height, bg, fg, w, "font", 1, 0);
            if (cell == nullptr)
                continue;
            font2window(character, cell, backdrop, font);
            show_window(cell);
            destroy_window(cell);
        }
        top -= font->height;
    }
}

void draw_lines(const text_line *lines, const window *w) {
    if (lines == nullptr || w == nullptr)
        return;
    clear_window(w);
    lay_out_lines(lines, w, false, static_cast<bool>(w->pixels));
}

void draw_lines_in_window(const text_line *lines, const window *w) {
    if (lines == nullptr || w == nullptr)
        return;
    clear_window(w);
    lay_out_lines(lines, w, true, static_cast<bool>(w->pixels));
}

void draw_lines_in_shown_window(const text_line *lines, const window *w) {
    if (lines == nullptr || w == nullptr)
        return;
    // Only a window that is its own backdrop is painted alike by show_window
    // and by the repaint.
    if (w->own_pixels == 0) {
        draw_lines_in_window(lines, w);
        return;
    }
    lay_out_lines(lines, w, true, static_cast<bool>(w->pixels));
}

} // namespace pandel
