#include "display/window.h"

#include "platform/device.h"
#include "platform/framework.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pandel {

namespace {
constexpr const char *source_name = "window";

// Display requests of /dev/glcd.
constexpr unsigned long request_area = 161;
constexpr unsigned long request_8 = 8;
constexpr unsigned long request_12 = 12;

constexpr int fb_row_bytes = screen_width * 3;
} // namespace

display_state display;

namespace {
[[maybe_unused]] const bool oled_fd_unset = (display.oled_fd = -1, true);
} // namespace

void display_reset() {
    destroy_window(display.root);
    display = display_state{};
    display.oled_fd = -1;
}

namespace {

// The three frame bytes of a colour word: red, green, blue, each the top six
// bits of its channel.
void put_panel_colour(std::uint8_t *p, std::int32_t colour) {
    const auto c = static_cast<std::uint32_t>(colour);
    p[0] = static_cast<std::uint8_t>((c >> 18) & 0x3F);
    p[1] = static_cast<std::uint8_t>((c >> 10) & 0x3F);
    p[2] = static_cast<std::uint8_t>((c >> 2) & 0x3F);
}

std::uint64_t load64(const void *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store64(void *p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

std::uint32_t load32(const void *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The frame bytes of two colour words, p0 in the low half of w: red, green,
// blue of p0, then of p1, in the low six bytes (frame order when stored
// little-endian).
std::uint64_t panel_pair(std::uint64_t w) {
    // Bytes blue, green, red, 0 of each pixel, as six-bit values ...
    const std::uint64_t channels = (w >> 2) & 0x003F3F3F003F3F3Full;
    // ... reversed: 0, red1, green1, blue1, 0, red0, green0, blue0.
    const std::uint64_t s = __builtin_bswap64(channels);
    return s >> 40 | (s << 16 & 0xFFFFFF000000ull);
}

// Every pixel a window or a backdrop paints is converted here, a row at a
// time: n colour words into 3 * n frame bytes. Eight pixels make 24 bytes,
// three 8-byte stores.
void convert_run(const std::int32_t *src, std::uint8_t *dst, long long n) {
    long long i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8, dst += 24) {
            const std::uint64_t a = panel_pair(load64(src + i));
            const std::uint64_t b = panel_pair(load64(src + i + 2));
            const std::uint64_t c = panel_pair(load64(src + i + 4));
            const std::uint64_t d = panel_pair(load64(src + i + 6));
            store64(dst, a | b << 48);
            store64(dst + 8, b >> 16 | c << 32);
            store64(dst + 16, c >> 32 | d << 16);
        }
    }
    for (; i < n; ++i, dst += 3)
        put_panel_colour(dst, src[i]);
}

// n pixels of one colour.
void fill_run(std::uint8_t *dst, long long n, std::int32_t colour) {
    std::uint8_t pattern[12];
    for (int k = 0; k < 4; ++k)
        put_panel_colour(pattern + 3 * k, colour);
    long long i = 0;
    for (; i + 4 <= n; i += 4, dst += 12)
        std::memcpy(dst, pattern, sizeof pattern);
    for (; i < n; ++i, dst += 3)
        std::memcpy(dst, pattern, 3);
}

std::uint8_t *fb_at(long long x, long long y) {
    return display.shadow_fb + fb_row_bytes * (screen_height - 1 - y) + 3 * x;
}

long long window_top(const window &w) {
    return static_cast<long long>(w.y) + w.height - 1;
}

// The part of a window's rectangle that lies on the panel, as offsets into
// the window: columns [c0, c1) of rows [r0, r1), row 0 the top row. Empty
// when c0 >= c1 or r0 >= r1. Pixels off the panel are dropped, never
// wrapped into a neighbouring row.
struct on_panel {
    long long c0, c1, r0, r1;
};

on_panel visible_part(long long x, long long top, long long width, long long height) {
    return {std::max(0LL, -x), std::min(width, screen_width - x),
            std::max(0LL, top - (screen_height - 1)), std::min(height, top + 1)};
}

// The backdrop's colour at screen position (x, y). A position outside the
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

// Screen columns [x0, x1) of row y from root's picture, transparent (white)
// where root does not reach.
void paint_root_run(long long x0, long long x1, long long y) {
    std::uint8_t *dst = fb_at(x0, y);
    const window *root = display.root;
    const long long row = root != nullptr ? window_top(*root) - y : -1;
    if (root == nullptr || !root->pixels || row < 0 || row >= root->height) {
        fill_run(dst, x1 - x0, colour_transparent);
        return;
    }
    const long long from = std::clamp<long long>(root->x, x0, x1);
    const long long to =
        std::clamp<long long>(static_cast<long long>(root->x) + root->width, from, x1);
    fill_run(dst, from - x0, colour_transparent);
    convert_run(root->pixels.get() + row * root->width + (from - root->x), dst + 3 * (from - x0),
                to - from);
    fill_run(dst + 3 * (to - x0), x1 - to, colour_transparent);
}

// clear_window's painting, also for the area windows that carry no pixel
// array: their own picture, root's, or their background.
void paint_backdrop(const window &w) {
    if (w.own_pixels != 0 && !w.pixels)
        return;
    const long long top = window_top(w);
    const on_panel v = visible_part(w.x, top, w.width, w.height);
    if (v.c0 >= v.c1)
        return;
    for (long long r = v.r0; r < v.r1; ++r) {
        const long long y = top - r;
        if (w.own_pixels != 0)
            convert_run(w.pixels.get() + r * w.width + v.c0, fb_at(w.x + v.c0, y), v.c1 - v.c0);
        else if (w.bg == colour_transparent)
            paint_root_run(w.x + v.c0, w.x + v.c1, y);
        else
            fill_run(fb_at(w.x + v.c0, y), v.c1 - v.c0, w.bg);
    }
}

} // namespace

namespace {

// The record of a window, placed and named, without colours or pixels.
window *new_window_record(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                          const window *parent, const char *name) {
    if (width < 0 || height < 0)
        return nullptr;
    auto *w = new (std::nothrow) window;
    if (w == nullptr)
        return nullptr;
    w->width = width;
    w->height = height;
    w->x = x;
    w->y = y;
    // Wraps instead of overflowing for positions far off the panel; the
    // drawing code works from x, y, width and height.
    w->x_end = static_cast<std::int32_t>(static_cast<long long>(x) + width - 1);
    w->y_end = static_cast<std::int32_t>(static_cast<long long>(y) + height - 1);
    w->name = name;
    w->parent = parent;
    return w;
}

} // namespace

window *create_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      std::int32_t bg, std::int32_t fg, const window *parent, const char *name,
                      std::int32_t inherit, std::int32_t own_pixels) {
    window *w = new_window_record(x, y, width, height, parent, name);
    if (w == nullptr)
        return nullptr;
    // Any negative colour is inherited, not only the transparent -1.
    w->bg = (inherit != 0 && bg < 0 && parent != nullptr) ? parent->bg : bg;
    w->fg = (inherit != 0 && fg < 0 && parent != nullptr) ? parent->fg : fg;
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    w->pixels.reset(new (std::nothrow) std::int32_t[count]);
    if (!w->pixels) {
        delete w;
        return nullptr;
    }
    std::fill_n(w->pixels.get(), count, w->bg);
    w->own_pixels = own_pixels;
    return w;
}

void destroy_window(window *w) {
    delete w;
}

void bm2sync(window *w) {
    if (w == nullptr || w->image_data == nullptr || !w->pixels)
        return;
    const std::size_t count =
        static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height);
    std::int32_t *out = w->pixels.get();
    const std::uint8_t *b = w->image_data;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Twelve bytes make four pixels.
        for (; i + 4 <= count; i += 4, b += 12) {
            const std::uint32_t w0 = load32(b);
            const std::uint32_t w1 = load32(b + 4);
            const std::uint32_t w2 = load32(b + 8);
            out[i] = static_cast<std::int32_t>(w0 & 0xFFFFFFu);
            out[i + 1] = static_cast<std::int32_t>((w0 >> 24 | w1 << 8) & 0xFFFFFFu);
            out[i + 2] = static_cast<std::int32_t>((w1 >> 16 | w2 << 16) & 0xFFFFFFu);
            out[i + 3] = static_cast<std::int32_t>(w2 >> 8);
        }
    }
    for (; i < count; ++i, b += 3)
        out[i] = static_cast<std::int32_t>(b[0] | b[1] << 8 | b[2] << 16);
}

void show_window(const window *w) {
    if (w == nullptr || !w->pixels)
        return;
    const long long top = window_top(*w);
    const on_panel v = visible_part(w->x, top, w->width, w->height);
    if (v.c0 >= v.c1)
        return;
    for (long long r = v.r0; r < v.r1; ++r)
        convert_run(w->pixels.get() + r * w->width + v.c0, fb_at(w->x + v.c0, top - r),
                    v.c1 - v.c0);
}

void show_colour(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 std::int32_t colour) {
    if (width < 0 || height < 0)
        return;
    const long long top = static_cast<long long>(y) + height - 1;
    const on_panel v = visible_part(x, top, width, height);
    if (v.c0 >= v.c1)
        return;
    for (long long r = v.r0; r < v.r1; ++r)
        fill_run(fb_at(x + v.c0, top - r), v.c1 - v.c0, colour);
}

void clear_window(const window *w) {
    if (w == nullptr || !w->pixels)
        return;
    paint_backdrop(*w);
}

void sync_fb() {
    // Each step runs whatever the one before did: the frame always goes out.
    std::int32_t area[4] = {0, screen_width - 1, 0, screen_height - 1};
    dev_ioctl(display.oled_fd, request_area, static_cast<void *>(area));
    std::int32_t zero = 0;
    if (dev_ioctl(display.oled_fd, request_8, static_cast<void *>(&zero)) < 0)
        fprintf(stderr, "ioctl %s\n", strerror(errno));
    if (dev_ioctl(display.oled_fd, request_12, std::uintptr_t{1}) < 0)
        fprintf(stderr, "ioctl %s\n", strerror(errno));
    if (dev_write(display.oled_fd, display.shadow_fb, shadow_fb_size) < 0)
        fprintf(stderr, "write oled failed: %s\n", strerror(errno));
}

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

// Glyph columns [from, to) of a row whose column j is bit 31 - j;
// 0 <= from, to <= 32.
std::uint32_t column_mask(long long from, long long to) {
    if (from >= to)
        return 0;
    const std::uint32_t before_to = to >= 32 ? ~0u : ~(~0u >> to);
    const std::uint32_t before_from = ~(~0u >> from);
    return before_to & ~before_from;
}

// The glyph's row i with column j at bit 31 - j.
std::uint32_t glyph_row_bits(const std::uint8_t *row, int row_bytes) {
    std::uint32_t bits = 0;
    for (int k = 0; k < row_bytes; ++k)
        bits |= static_cast<std::uint32_t>(row[k]) << (24 - 8 * k);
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
        while (bits != 0) {
            const int j = std::countl_zero(bits);
            std::memcpy(line + 3 * (j - v.c0), ink, 3);
            bits &= ~(0x80000000u >> j);
        }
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
            for (long long j = from; j < to; ++j) {
                std::uint8_t *p = line + 3 * (j - v.c0);
                if ((bits >> (31 - j)) & 1)
                    std::memcpy(p, ink, 3);
                else if (!transparent)
                    std::memcpy(p, paper, 3);
                else
                    put_panel_colour(p, backdrop_pixel(backdrop, cell_x + j, y));
            }
        };
        every_pixel(v.c0, k0);
        ink_only(bits & column_mask(k0, k1));
        every_pixel(k1, v.c1);
    }
}

// Shared by draw_lines and draw_lines_in_window; plain_only ignores the
// lines' alignment and style. backdrop_shown: the frame buffer holds the
// window's backdrop over its whole rectangle, painted just before.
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

// An area window for one drawing: its place and colours, but no pixel
// array, which nothing would read: clearing an area paints root's picture
// or its background, and its text is drawn over that.
window *create_area_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           std::int32_t bg, std::int32_t fg, const window *parent,
                           const char *name) {
    window *w = new_window_record(x, y, width, height, parent, name);
    if (w == nullptr)
        return nullptr;
    w->bg = bg;
    w->fg = fg;
    return w;
}

// draw_lines for an area window: its backdrop, then the lines.
void draw_area(const text_line *lines, const window *w) {
    paint_backdrop(*w);
    lay_out_lines(lines, w, false, true);
}

} // namespace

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

namespace {

void clear_list(text_line (&list)[line_list_records]) {
    std::fill(std::begin(list), std::end(list), text_line{});
}

bool starts_with(const char *p, const char *end, const char *keyword) {
    const std::size_t n = std::strlen(keyword);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, keyword, n) == 0;
}

const font_desc *font_of_prefix(char letter) {
    switch (letter) {
    case 'L':
        return large_font;
    case 'M':
        return middle_font;
    case 'S':
        return small_font;
    default:
        return nullptr;
    }
}

void set_chars(text_line &line, const char *begin, std::size_t count) {
    count = std::min<std::size_t>(count, line_max_chars);
    std::memcpy(line.chars, begin, count);
    line.chars[count] = '\0';
}

} // namespace

void show_string(const char *text, const char *shown_input, int full) {
    clear_list(display.line_disp);
    clear_list(display.line_notify);
    if (text == nullptr)
        return;
    const char *p = text;
    const char *const end = text + std::strlen(text);
    if (!starts_with(p, end, "disp") && !starts_with(p, end, "notify") &&
        !starts_with(p, end, "<i"))
        return;

    // Lines ahead of the first section (a text that starts with a marker)
    // belong to no list and are dropped.
    text_line *list = nullptr;
    int next = 0;
    int marker = -1;
    // A keyword, marker or line cut short by the end of the text takes what
    // is there; nothing reads past the end.
    auto skip = [&](std::size_t n) {
        p += std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
    };
    for (;;) {
        // A section keyword is followed by exactly one character, its newline.
        if (starts_with(p, end, "disp")) {
            skip(5);
            list = display.line_disp;
            clear_list(display.line_disp);
            next = 0;
        }
        if (starts_with(p, end, "notify")) {
            skip(7);
            list = display.line_notify;
            clear_list(display.line_notify);
            next = 0;
        }
        if (p == end)
            break;
        if (*p == '\n') {
            skip(1);
            continue;
        }
        if (starts_with(p, end, "<i")) {
            if (end - p > 2)
                marker = p[2] - '0';
            skip(4);
            continue;
        }
        const char prefix_letter = end - p > 1 ? p[1] : '\0';
        skip(2);
        const char *newline =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = newline != nullptr ? newline : end;
        // The eighth record stays the end mark: lines past the seventh are
        // dropped. An empty line takes its record and leaves it empty, which
        // ends the list there.
        if (list != nullptr && next < line_list_max_lines && line_end > p) {
            text_line &line = list[next];
            set_chars(line, p, static_cast<std::size_t>(line_end - p));
            line.len = static_cast<std::int32_t>(std::strlen(line.chars));
            line.font = font_of_prefix(prefix_letter);
        }
        ++next;
        p = line_end;
        skip(1);
    }

    if (display.line_notify[0].len > 0)
        draw_notify_window();
    if (display.line_disp[0].len == 0)
        return;
    // Record 7 is the end mark and never receives the input.
    if (shown_input != nullptr && marker > 0 && marker < line_list_max_lines) {
        text_line &line = display.line_disp[marker];
        const std::size_t have = std::strlen(line.chars);
        const std::size_t room = line_max_chars - have;
        const std::size_t add = std::min(room, std::strlen(shown_input));
        std::memcpy(line.chars + have, shown_input, add);
        line.chars[have + add] = '\0';
        line.len = static_cast<std::int32_t>(have + add);
    }
    draw_disp_window(full);
}

void draw_notify_window() {
    int n = 0;
    for (text_line *line = display.line_notify; line->len != 0; ++line, ++n)
        line->font = small_font;
    // The strip grows by a line and two rows per line, plus two.
    display.notify_height = n * (small_font->height + 2) + 2;
    display.notify_window = create_area_window(0, 0, screen_width, display.notify_height, 0,
                                               0xFFFFFF, display.root, "notify");
    if (display.notify_window == nullptr)
        return;
    draw_area(display.line_notify, display.notify_window);
    destroy_window(display.notify_window);
    display.notify_window = nullptr;
}

void draw_disp_window(int full) {
    if (full == 0 && display.title_drawer != nullptr)
        display.title_drawer();
    for (text_line *line = display.line_disp; line->len != 0; ++line) {
        // The largest font in which the whole line fits the panel's width.
        line->font = small_font;
        if (screen_width / middle_font->width > line->len)
            line->font = middle_font;
        if (screen_width / large_font->width > line->len)
            line->font = large_font;
    }
    // Without full screen the title bar keeps rows 110..127.
    const int height = (full == 0 ? 110 : screen_height) - display.notify_height;
    display.disp_window = create_area_window(0, display.notify_height, screen_width, height, -1, 0,
                                             display.root, "disp");
    if (display.disp_window == nullptr)
        return;
    draw_area(display.line_disp, display.disp_window);
    destroy_window(display.disp_window);
    display.disp_window = nullptr;
}

void draw_menu_window() {
    for (text_line *line = display.menu_line; line->len != 0; ++line)
        line->font = small_font;
    // The menu covers the title bar's rows too.
    display.disp_window =
        create_area_window(0, display.notify_height, screen_width,
                           screen_height - display.notify_height, -1, 0, display.root, "disp");
    if (display.disp_window == nullptr)
        return;
    draw_area(display.menu_line, display.disp_window);
    destroy_window(display.disp_window);
    display.disp_window = nullptr;
}

namespace {

void fill_menu_line(text_line &line, const char *begin, const char *end) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(end - begin), line_max_chars);
    end = begin + length;
    line.font = small_font;
    // len keeps the prefixes' cells: the line is centred as that many cells
    // and the extra ones at its end are blank.
    line.len = static_cast<std::int32_t>(length);
    const char *p = begin;
    while (p < end && *p == '<') {
        const char letter = end - p > 1 ? p[1] : '\0';
        if (letter == 'Z')
            line.align_left = 1;
        else if (letter == 'R')
            line.style = STYLE_REVERSE;
        else if (letter == 'F')
            line.style = STYLE_F;
        p += std::min<std::ptrdiff_t>(2, end - p);
    }
    set_chars(line, p, static_cast<std::size_t>(end - p));
}

} // namespace

void show_menu(const char *text, const char *shown_input) {
    clear_list(display.menu_line);
    if (text == nullptr)
        return;
    const bool with_input = shown_input != nullptr && shown_input[0] != '\0';
    const std::size_t text_length = std::strlen(text);
    const std::size_t length =
        with_input ? text_length + 1 + std::strlen(shown_input) : text_length;
    std::unique_ptr<char[]> work(new (std::nothrow) char[length + 1]);
    if (!work)
        return;
    if (with_input)
        snprintf(work.get(), length + 1, "%s\n%s", text, shown_input);
    else
        std::memcpy(work.get(), text, length + 1);

    // Every line takes a record, an empty one too (which ends the menu).
    const char *p = work.get();
    const char *const end = p + length;
    for (int index = 0; index < line_list_max_lines; ++index) {
        const char *newline =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = newline != nullptr ? newline : end;
        fill_menu_line(display.menu_line[index], p, line_end);
        if (newline == nullptr)
            break;
        p = newline + 1;
    }
    draw_menu_window();
    work.reset();
    fprintf(stderr, "%s:%s:%d: sync fb\n", source_name, "show_menu", 1015);
    sync_fb();
}

} // namespace pandel
