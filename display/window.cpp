// The frame buffer and the windows: the display's state, creating and
// destroying windows, converting their pixels into frame bytes, and sending
// the frame to the panel.
#include "display/window.h"

#include "display/frame_buffer.h"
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
// Display requests of /dev/glcd.
constexpr unsigned long request_area = 161;
constexpr unsigned long request_8 = 8;
constexpr unsigned long request_12 = 12;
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

} // namespace

// Eight pixels make 24 bytes, three 8-byte stores.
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

namespace {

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
} // namespace pandel
