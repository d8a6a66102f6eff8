// Colour words into frame bytes, and a picture's blue, green, red bytes
// into colour words: the portable loops, the x86 ones (SSSE3, AVX2) and the
// ARM one (NEON), and the choice among them, made once from what the
// processor offers.
#include "display/convert.h"

#include "display/frame_buffer.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PANDEL_HAVE_X86_PATHS 1
#endif

// The NEON loops read and write the bytes of little-endian words.
#if defined(__arm__) && defined(__ARM_FP) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define PANDEL_HAVE_NEON_PATH 1
#endif

namespace pandel {

namespace {

void store32(void *p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

std::uint32_t load32(const void *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The frame bytes of a colour word 0x00RRGGBB in the low three bytes, red
// lowest, so that a little-endian store lays them down red, green, blue:
// the byte swap gives 0xBBGGRR00, the shift by ten leaves each channel's
// top six bits at the bottom of its byte and the mask drops the rest. Two
// instructions on ARM (a byte reverse, an AND with a shifted operand).
std::uint32_t panel_bytes(std::uint32_t colour) {
    return (__builtin_bswap32(colour) >> 10) & 0x3F3F3Fu;
}

#ifdef PANDEL_HAVE_X86_PATHS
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
#endif

#ifdef PANDEL_HAVE_NEON_PATH
// Sixteen pixels at a time: the load takes the words apart into planes of
// blue, green, red and top bytes, the store interleaves red, green, blue
// again; returns how many were converted.
__attribute__((target("fpu=neon"))) long long convert_run_neon(const std::int32_t *src,
                                                               std::uint8_t *dst, long long n) {
    const auto *in = reinterpret_cast<const std::uint8_t *>(src);
    const auto blocks = static_cast<unsigned long>(n / 16);
    for (unsigned long k = 0; k < blocks; ++k, in += 64, dst += 48) {
        const uint8x16x4_t words = vld4q_u8(in);
        uint8x16x3_t frame;
        frame.val[0] = vshrq_n_u8(words.val[2], 2);
        frame.val[1] = vshrq_n_u8(words.val[1], 2);
        frame.val[2] = vshrq_n_u8(words.val[0], 2);
        vst3q_u8(dst, frame);
    }
    return static_cast<long long>(blocks) * 16;
}

// Sixteen pixels (48 bytes) at a time; returns how many were converted.
__attribute__((target("fpu=neon"))) std::size_t
bgr_to_words_neon(const std::uint8_t *b, std::int32_t *out, std::size_t count) {
    const std::size_t blocks = count / 16;
    auto *o = reinterpret_cast<std::uint8_t *>(out);
    for (std::size_t k = 0; k < blocks; ++k, b += 48, o += 64) {
        const uint8x16x3_t bgr = vld3q_u8(b);
        uint8x16x4_t words;
        words.val[0] = bgr.val[0];
        words.val[1] = bgr.val[1];
        words.val[2] = bgr.val[2];
        words.val[3] = vdupq_n_u8(0);
        vst4q_u8(o, words);
    }
    return blocks * 16;
}
#endif

conversion_path fastest_path() {
#ifdef PANDEL_HAVE_X86_PATHS
    // Also right when this runs before the constructors that set up the
    // processor checks.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("ssse3"))
        return conversion_path::avx2;
    if (__builtin_cpu_supports("ssse3"))
        return conversion_path::ssse3;
#endif
#ifdef PANDEL_HAVE_NEON_PATH
    if ((getauxval(AT_HWCAP) & HWCAP_NEON) != 0)
        return conversion_path::neon;
#endif
    return conversion_path::portable;
}

conversion_path path_in_use = fastest_path();

// The portable loop from pixel i on: four pixels make three 32-bit stores.
void convert_portable(const std::int32_t *src, std::uint8_t *dst, long long i, long long n) {
    dst += 3 * i;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= n; i += 4, dst += 12) {
            const std::uint32_t a = panel_bytes(static_cast<std::uint32_t>(src[i]));
            const std::uint32_t b = panel_bytes(static_cast<std::uint32_t>(src[i + 1]));
            const std::uint32_t c = panel_bytes(static_cast<std::uint32_t>(src[i + 2]));
            const std::uint32_t d = panel_bytes(static_cast<std::uint32_t>(src[i + 3]));
            store32(dst, a | b << 24);
            store32(dst + 4, b >> 8 | c << 16);
            store32(dst + 8, c >> 16 | d << 8);
        }
    }
    for (; i < n; ++i, dst += 3)
        put_panel_colour(dst, src[i]);
}

} // namespace

const char *conversion_path_name(conversion_path path) {
    switch (path) {
    case conversion_path::portable:
        return "portable";
    case conversion_path::ssse3:
        return "ssse3";
    case conversion_path::avx2:
        return "avx2";
    case conversion_path::neon:
        return "neon";
    }
    return "?";
}

conversion_path conversion_path_in_use() {
    return path_in_use;
}

bool conversion_path_runs_here(conversion_path path) {
    const conversion_path best = fastest_path();
    switch (path) {
    case conversion_path::portable:
        return true;
    case conversion_path::ssse3:
        return best == conversion_path::ssse3 || best == conversion_path::avx2;
    case conversion_path::avx2:
    case conversion_path::neon:
        return best == path;
    }
    return false;
}

bool use_conversion_path(conversion_path path) {
    if (!conversion_path_runs_here(path))
        return false;
    path_in_use = path;
    return true;
}

void conversion_path_reset() {
    path_in_use = fastest_path();
}

void convert_run(const std::int32_t *src, std::uint8_t *dst, long long n) {
    assert_in_frame(dst, n);
    long long i = 0;
    switch (path_in_use) {
#ifdef PANDEL_HAVE_X86_PATHS
    case conversion_path::avx2:
    case conversion_path::ssse3:
        if (n < 16)
            break;
        if (n >= 32 && path_in_use == conversion_path::avx2)
            i = convert_run_avx2(src, dst, n);
        i += convert_run_ssse3(src + i, dst + 3 * i, n - i);
        // The last sixteen pixels once more: the ones converted already get
        // the same bytes again, and no pixel is left to the slow loop.
        if (i < n)
            convert_run_ssse3(src + n - 16, dst + 3 * (n - 16), 16);
        return;
#endif
#ifdef PANDEL_HAVE_NEON_PATH
    case conversion_path::neon:
        if (n < 16)
            break;
        i = convert_run_neon(src, dst, n);
        if (i < n)
            convert_run_neon(src + n - 16, dst + 3 * (n - 16), 16);
        return;
#endif
    default:
        break;
    }
    convert_portable(src, dst, i, n);
}

void words_from_bgr(const std::uint8_t *b, std::int32_t *out, std::size_t count) {
    std::size_t i = 0;
#ifdef PANDEL_HAVE_X86_PATHS
    if (count >= 16 &&
        (path_in_use == conversion_path::ssse3 || path_in_use == conversion_path::avx2))
        i = bgr_to_words_ssse3(b, out, count);
#endif
#ifdef PANDEL_HAVE_NEON_PATH
    if (path_in_use == conversion_path::neon)
        i = bgr_to_words_neon(b, out, count);
#endif
    b += 3 * i;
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

} // namespace pandel
