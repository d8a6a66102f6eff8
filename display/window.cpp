// The frame buffer and the windows: the display's state, creating and
// destroying windows, converting their pixels into frame bytes, and sending
// the frame to the panel.
#include "display/window.h"

#include "display/convert.h"
#include "display/frame_buffer.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/panel_requests.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pandel {

display_state display;

display_state &display_record() {
    return display;
}

namespace {
[[maybe_unused]] const bool oled_fd_unset = (display.oled_fd = -1, true);
} // namespace

void display_reset() {
    destroy_window(display.root);
    display = display_state{};
    display.oled_fd = -1;
    conversion_path_reset();
}

namespace {

// Sixteen pixels of one colour: 48 bytes, three 16-byte moves.
struct fill_pattern {
    std::uint8_t bytes[48];
};

fill_pattern pattern_of(std::int32_t colour) {
    fill_pattern p;
    put_panel_colour(p.bytes, colour);
    std::memcpy(p.bytes + 3, p.bytes, 3);
    std::memcpy(p.bytes + 6, p.bytes, 6);
    std::memcpy(p.bytes + 12, p.bytes, 12);
    std::memcpy(p.bytes + 24, p.bytes, 24);
    return p;
}

void fill_with(const fill_pattern &p, std::uint8_t *dst, long long n) {
    assert_in_frame(dst, n);
    long long i = 0;
    for (; i + 16 <= n; i += 16, dst += 48)
        std::memcpy(dst, p.bytes, 48);
    for (; i + 4 <= n; i += 4, dst += 12)
        std::memcpy(dst, p.bytes, 12);
    for (; i < n; ++i, dst += 3)
        std::memcpy(dst, p.bytes, 3);
}

// Rows [r0, r1) and columns [c0, c1) of a rectangle whose top row is screen
// row top and whose column 0 is screen column x, in one colour.
void fill_rows(long long x, long long top, const on_panel &v, std::int32_t colour) {
    const fill_pattern p = pattern_of(colour);
    for (long long r = v.r0; r < v.r1; ++r)
        fill_with(p, fb_at(x + v.c0, top - r), v.c1 - v.c0);
}

} // namespace

void fill_run(std::uint8_t *dst, long long n, std::int32_t colour) {
    fill_with(pattern_of(colour), dst, n);
}

namespace {

// Rows [r0, r1) and columns [c0, c1) of a pixel array `width` wide whose
// top row is screen row top and whose column 0 is screen column x. Whole
// panel rows are one run: the array and the frame both hold them back to
// back.
void convert_rows(const std::int32_t *pixels, long long width, long long x, long long top,
                  const on_panel &v) {
    if (v.c0 == 0 && v.c1 == width && width == screen_width && v.r0 < v.r1) {
        convert_run(pixels + v.r0 * width, fb_at(x, top - v.r0), (v.r1 - v.r0) * width);
        return;
    }
    for (long long r = v.r0; r < v.r1; ++r)
        convert_run(pixels + r * width + v.c0, fb_at(x + v.c0, top - r), v.c1 - v.c0);
}

// Whole panel rows [y_low, y_high] from root's picture, when root covers
// them; false otherwise, and nothing is painted.
bool paint_root_rows(long long y_low, long long y_high) {
    const window *root = display.root;
    if (root == nullptr || !root->pixels || root->x != 0 || root->width != screen_width)
        return false;
    const long long root_top = window_top(*root);
    if (y_high > root_top || root_top - y_low >= root->height)
        return false;
    const on_panel v{0, screen_width, root_top - y_high, root_top - y_low + 1};
    convert_rows(root->pixels.get(), screen_width, 0, root_top, v);
    return true;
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

} // namespace

void paint_backdrop(const window &w) {
    if (w.own_pixels != 0 && !w.pixels)
        return;
    const long long top = window_top(w);
    const on_panel v = visible_part(w.x, top, w.width, w.height);
    if (v.c0 >= v.c1 || v.r0 >= v.r1)
        return;
    if (w.own_pixels != 0) {
        convert_rows(w.pixels.get(), w.width, w.x, top, v);
        return;
    }
    const bool whole_rows = w.x + v.c0 == 0 && w.x + v.c1 == screen_width;
    if (w.bg == colour_transparent && whole_rows && paint_root_rows(top - (v.r1 - 1), top - v.r0))
        return;
    if (w.bg != colour_transparent) {
        fill_rows(w.x, top, v, w.bg);
        return;
    }
    for (long long r = v.r0; r < v.r1; ++r)
        paint_root_run(w.x + v.c0, w.x + v.c1, top - r);
}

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
    words_from_bgr(w->image_data, w->pixels.get(),
                   static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height));
}

void show_window(const window *w) {
    if (w == nullptr || !w->pixels)
        return;
    const long long top = window_top(*w);
    const on_panel v = visible_part(w->x, top, w->width, w->height);
    if (v.c0 >= v.c1)
        return;
    convert_rows(w->pixels.get(), w->width, w->x, top, v);
}

void show_colour(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 std::int32_t colour) {
    if (width < 0 || height < 0)
        return;
    const long long top = static_cast<long long>(y) + height - 1;
    const on_panel v = visible_part(x, top, width, height);
    if (v.c0 >= v.c1)
        return;
    fill_rows(x, top, v, colour);
}

void clear_window(const window *w) {
    if (w == nullptr || !w->pixels)
        return;
    paint_backdrop(*w);
}

namespace {

// The whole frame, however many writes the driver takes it in: a short
// count is followed by the rest, a write cut by a signal is made again. A
// failure ends the frame with one line; the next sync sends it all again.
void write_frame() {
    const std::uint8_t *at = display.shadow_fb;
    std::size_t left = shadow_fb_size;
    while (left > 0) {
        ssize_t n = dev_write(display.oled_fd, at, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            trace_err("write oled failed: %s\n", strerror(errno));
            return;
        }
        if (n == 0) {
            // A driver that takes nothing would be asked for ever.
            trace_err("write oled failed: the panel took none of the %zu bytes left\n", left);
            return;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void sync_fb() {
    // Each step runs whatever the one before did: the frame always goes out.
    std::int32_t area[4] = {0, screen_width - 1, 0, screen_height - 1};
    dev_ioctl(display.oled_fd, panel::glcd_set_area, static_cast<void *>(area));
    std::int32_t zero = 0;
    if (dev_ioctl(display.oled_fd, panel::glcd_request_8, static_cast<void *>(&zero)) < 0)
        trace_err("ioctl %s\n", strerror(errno));
    if (dev_ioctl(display.oled_fd, panel::glcd_request_12, panel::glcd_request_12_value) < 0)
        trace_err("ioctl %s\n", strerror(errno));
    write_frame();
}
} // namespace pandel
