// What the display's drawing files share below the public calls: where a
// screen position lies in the frame buffer, which part of a rectangle is on
// the panel, and the conversion of colour words into frame bytes. Only the
// display's own sources include this.
#pragma once

#include "display/window.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace pandel {

// The display's record, defined in window.cpp; display_record() outside.
extern display_state display;

constexpr int fb_row_bytes = screen_width * 3;

// The three frame bytes of a colour word: red, green, blue, each the top six
// bits of its channel.
inline void put_panel_colour(std::uint8_t *p, std::int32_t colour) {
    const auto c = static_cast<std::uint32_t>(colour);
    p[0] = static_cast<std::uint8_t>((c >> 18) & 0x3F);
    p[1] = static_cast<std::uint8_t>((c >> 10) & 0x3F);
    p[2] = static_cast<std::uint8_t>((c >> 2) & 0x3F);
}

// Every run of frame bytes painted lies inside the frame buffer: its
// callers clip to the panel (visible_part) before they paint.
inline void assert_in_frame([[maybe_unused]] const std::uint8_t *dst,
                            [[maybe_unused]] long long n) {
    assert(n <= 0 ||
           (dst >= display.shadow_fb && dst + 3 * n <= display.shadow_fb + shadow_fb_size));
}

inline std::uint8_t *fb_at(long long x, long long y) {
    return display.shadow_fb + fb_row_bytes * (screen_height - 1 - y) + 3 * x;
}

inline long long window_top(const window &w) {
    return static_cast<long long>(w.y) + w.height - 1;
}

// The part of a window's rectangle that lies on the panel, as offsets into
// the window: columns [c0, c1) of rows [r0, r1), row 0 the top row. Empty
// when c0 >= c1 or r0 >= r1. Pixels off the panel are dropped, never
// wrapped into a neighbouring row.
struct on_panel {
    long long c0, c1, r0, r1;
};

inline on_panel visible_part(long long x, long long top, long long width, long long height) {
    return {std::max(0LL, -x), std::min(width, screen_width - x),
            std::max(0LL, top - (screen_height - 1)), std::min(height, top + 1)};
}

// Every pixel a window or a backdrop paints is converted here, a row at a
// time: n colour words into 3 * n frame bytes.
// The path it takes is display/convert.h's.
void convert_run(const std::int32_t *src, std::uint8_t *dst, long long n);
// count picture pixels of three bytes each, blue, green, red, into colour
// words.
void words_from_bgr(const std::uint8_t *bgr, std::int32_t *words, std::size_t count);
// n pixels of one colour.
void fill_run(std::uint8_t *dst, long long n, std::int32_t colour);

// clear_window's painting, also for the area windows that carry no pixel
// array: their own picture, root's, or their background.
void paint_backdrop(const window &w);

// The record of a window, placed and named, without colours or pixels.
window *new_window_record(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                          const window *parent, const char *name);

// Lays the lines out over a window whose backdrop is painted (draw_lines and
// draw_lines_in_window after their repaint, and the area layouts);
// plain_only ignores the lines' alignment and style. backdrop_shown: the
// frame buffer holds the window's backdrop over its whole rectangle.
void lay_out_lines(const text_line *lines, const window *w, bool plain_only, bool backdrop_shown);

} // namespace pandel
