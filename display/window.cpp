// The frame buffer and the windows: the display's state, creating and
// destroying windows, converting their pixels into frame bytes, and sending
// the frame to the panel.
#include "display/window.h"

#include "display/frame_buffer.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/panel_requests.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) || defined(__i386__)
// With SSSE3 (every x86-64 machine the simulator and the tests run on, but
// not the x86-64 baseline) a byte shuffle reorders sixteen pixels at a time,
// with AVX2 thirty-two.
// The board's ARM build and older machines take the portable loops.
#define PANDEL_HAVE_SSSE3_PATH 1

// A shuffle that gathers frame bytes [from, from + 16) of four colour words
// from a register whose pixel p lies in bytes 4p .. 4p + 3, taking only the
// frame bytes that belong to group `group` (pixels 4 * group .. + 3) and
// zeroing the others.
struct shuffle16 {
    std::uint8_t b[16];
};

constexpr shuffle16 words_to_frame(int group, int from) {
    shuffle16 m{};
    for (int i = 0; i < 16; ++i) {
        const int frame_byte = from + i;
        const int pixel = frame_byte / 3 - 4 * group;
        // Red, green, blue: bytes 2, 1, 0 of the little-endian word.
        m.b[i] = pixel >= 0 && pixel < 4 ? static_cast<std::uint8_t>(4 * pixel + 2 - frame_byte % 3)
                                         : 0x80;
    }
    return m;
}

// Blue, green, red bytes of four pixels (12 bytes) into four words with a
// zero top byte.
constexpr shuffle16 bgr_to_words() {
    shuffle16 m{};
    for (int i = 0; i < 16; ++i)
        m.b[i] = i % 4 == 3 ? 0x80 : static_cast<std::uint8_t>(3 * (i / 4) + i % 4);
    return m;
}

constexpr shuffle16 g0_out0 = words_to_frame(0, 0);
constexpr shuffle16 g1_out0 = words_to_frame(1, 0);
constexpr shuffle16 g1_out1 = words_to_frame(1, 16);
constexpr shuffle16 g2_out1 = words_to_frame(2, 16);
constexpr shuffle16 g2_out2 = words_to_frame(2, 32);
constexpr shuffle16 g3_out2 = words_to_frame(3, 32);
constexpr shuffle16 bgr_words = bgr_to_words();

__attribute__((target("ssse3"))) __m128i load_shuffle(const shuffle16 &m) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.b));
}

// Sixteen pixels at a time; returns how many were converted.
__attribute__((target("ssse3"))) long long convert_run_ssse3(const std::int32_t *src,
                                                             std::uint8_t *dst, long long n) {
    const __m128i m00 = load_shuffle(g0_out0), m10 = load_shuffle(g1_out0);
    const __m128i m11 = load_shuffle(g1_out1), m21 = load_shuffle(g2_out1);
    const __m128i m22 = load_shuffle(g2_out2), m32 = load_shuffle(g3_out2);
    const __m128i six_bits = _mm_set1_epi8(0x3F);
    long long i = 0;
    for (; i + 16 <= n; i += 16, dst += 48) {
        const auto *in = reinterpret_cast<const __m128i *>(src + i);
        const __m128i g0 = _mm_loadu_si128(in), g1 = _mm_loadu_si128(in + 1);
        const __m128i g2 = _mm_loadu_si128(in + 2), g3 = _mm_loadu_si128(in + 3);
        __m128i o0 = _mm_or_si128(_mm_shuffle_epi8(g0, m00), _mm_shuffle_epi8(g1, m10));
        __m128i o1 = _mm_or_si128(_mm_shuffle_epi8(g1, m11), _mm_shuffle_epi8(g2, m21));
        __m128i o2 = _mm_or_si128(_mm_shuffle_epi8(g2, m22), _mm_shuffle_epi8(g3, m32));
        // The top six bits of each channel byte; the bits a 16-bit shift
        // moves in from the neighbouring byte are masked off.
        o0 = _mm_and_si128(_mm_srli_epi16(o0, 2), six_bits);
        o1 = _mm_and_si128(_mm_srli_epi16(o1, 2), six_bits);
        o2 = _mm_and_si128(_mm_srli_epi16(o2, 2), six_bits);
        auto *out = reinterpret_cast<__m128i *>(dst);
        _mm_storeu_si128(out, o0);
        _mm_storeu_si128(out + 1, o1);
        _mm_storeu_si128(out + 2, o2);
    }
    return i;
}

// With AVX2, two blocks of sixteen pixels side by side, one in each half of
// the registers (the byte shuffle works within each half); returns how many
// pixels were converted.
__attribute__((target("avx2"))) __m256i both_halves(const shuffle16 &m) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(m.b)));
}

// Group k of the first block in the low half, of the second in the high
// half.
__attribute__((target("avx2"))) __m256i group_pair(const __m128i *in, int k) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(in + k)),
                                   _mm_loadu_si128(in + 4 + k), 1);
}

__attribute__((target("avx2"))) long long convert_run_avx2(const std::int32_t *src,
                                                           std::uint8_t *dst, long long n) {
    const __m256i m00 = both_halves(g0_out0), m10 = both_halves(g1_out0);
    const __m256i m11 = both_halves(g1_out1), m21 = both_halves(g2_out1);
    const __m256i m22 = both_halves(g2_out2), m32 = both_halves(g3_out2);
    const __m256i six_bits = _mm256_set1_epi8(0x3F);
    long long i = 0;
    for (; i + 32 <= n; i += 32, dst += 96) {
        const auto *in = reinterpret_cast<const __m128i *>(src + i);
        const __m256i g0 = group_pair(in, 0), g1 = group_pair(in, 1);
        const __m256i g2 = group_pair(in, 2), g3 = group_pair(in, 3);
        __m256i o0 = _mm256_or_si256(_mm256_shuffle_epi8(g0, m00), _mm256_shuffle_epi8(g1, m10));
        __m256i o1 = _mm256_or_si256(_mm256_shuffle_epi8(g1, m11), _mm256_shuffle_epi8(g2, m21));
        __m256i o2 = _mm256_or_si256(_mm256_shuffle_epi8(g2, m22), _mm256_shuffle_epi8(g3, m32));
        o0 = _mm256_and_si256(_mm256_srli_epi16(o0, 2), six_bits);
        o1 = _mm256_and_si256(_mm256_srli_epi16(o1, 2), six_bits);
        o2 = _mm256_and_si256(_mm256_srli_epi16(o2, 2), six_bits);
        auto *out = reinterpret_cast<__m128i *>(dst);
        _mm_storeu_si128(out, _mm256_castsi256_si128(o0));
        _mm_storeu_si128(out + 1, _mm256_castsi256_si128(o1));
        _mm_storeu_si128(out + 2, _mm256_castsi256_si128(o2));
        _mm_storeu_si128(out + 3, _mm256_extracti128_si256(o0, 1));
        _mm_storeu_si128(out + 4, _mm256_extracti128_si256(o1, 1));
        _mm_storeu_si128(out + 5, _mm256_extracti128_si256(o2, 1));
    }
    return i;
}

bool have_avx2() {
    return __builtin_cpu_supports("avx2");
}

// Sixteen pixels (48 bytes) at a time; returns how many were converted.
__attribute__((target("ssse3"))) std::size_t
bgr_to_words_ssse3(const std::uint8_t *b, std::int32_t *out, std::size_t count) {
    const __m128i m = load_shuffle(bgr_words);
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16, b += 48) {
        const auto *in = reinterpret_cast<const __m128i *>(b);
        const __m128i a = _mm_loadu_si128(in), c = _mm_loadu_si128(in + 1);
        const __m128i d = _mm_loadu_si128(in + 2);
        auto *o = reinterpret_cast<__m128i *>(out + i);
        _mm_storeu_si128(o, _mm_shuffle_epi8(a, m));
        _mm_storeu_si128(o + 1, _mm_shuffle_epi8(_mm_alignr_epi8(c, a, 12), m));
        _mm_storeu_si128(o + 2, _mm_shuffle_epi8(_mm_alignr_epi8(d, c, 8), m));
        _mm_storeu_si128(o + 3, _mm_shuffle_epi8(_mm_srli_si128(d, 4), m));
    }
    return i;
}

bool have_ssse3() {
    return __builtin_cpu_supports("ssse3");
}
#endif

} // namespace

// Eight pixels make 24 bytes, three 8-byte stores.
void convert_run(const std::int32_t *src, std::uint8_t *dst, long long n) {
    assert_in_frame(dst, n);
    long long i = 0;
#ifdef PANDEL_HAVE_SSSE3_PATH
    if (n >= 16 && have_ssse3()) {
        if (n >= 32 && have_avx2())
            i = convert_run_avx2(src, dst, n);
        i += convert_run_ssse3(src + i, dst + 3 * i, n - i);
        // The last sixteen pixels once more: the ones converted already get
        // the same bytes again, and no pixel is left to the slow loop.
        if (i < n)
            convert_run_ssse3(src + n - 16, dst + 3 * (n - 16), 16);
        return;
    }
#endif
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
    const std::size_t count =
        static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height);
    std::int32_t *out = w->pixels.get();
    const std::uint8_t *b = w->image_data;
    std::size_t i = 0;
#ifdef PANDEL_HAVE_SSSE3_PATH
    if (count >= 16 && have_ssse3()) {
        i = bgr_to_words_ssse3(b, out, count);
        b += 3 * i;
    }
#endif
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
            fprintf(stderr, "write oled failed: %s\n", strerror(errno));
            return;
        }
        if (n == 0) {
            // A driver that takes nothing would be asked for ever.
            fprintf(stderr, "write oled failed: the panel took none of the %zu bytes left\n", left);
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
        fprintf(stderr, "ioctl %s\n", strerror(errno));
    if (dev_ioctl(display.oled_fd, panel::glcd_request_12, panel::glcd_request_12_value) < 0)
        fprintf(stderr, "ioctl %s\n", strerror(errno));
    write_frame();
}
} // namespace pandel
