/*
 * Computes MD5 digests, either in one call or piecewise through a context. Input is cut into
 * 64-byte blocks, and each full block is folded into the four state words; a partial block waits
 * in the context's buffer for more input. The byte count does double duty: modulo 64 it says how
 * much of the buffer is in use, and at the end it supplies the message length. A context must go
 * through MD5Init first, then any number of MD5Update calls, then MD5Final once.
 */
#include "system/md5.h"

#include <cstring>

namespace pandel {

namespace {

// Per-round shift amounts, four for each of the four rounds.
constexpr unsigned shifts[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The 64 additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must lie between 1 and 31, since a shift by 32 is undefined; the table's amounts run from 4 to
// 23.
inline std::uint32_t rotate_left(std::uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// The message is little-endian 32-bit words whatever the host's order.
inline std::uint32_t load_le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void store_le32(std::uint8_t *p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

void md5_transform(std::uint32_t state[4], const std::uint8_t block[64]) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        unsigned round = i / 16;
        std::uint32_t f;
        unsigned k;
        // Each round reads all sixteen words once, in its own order: round 1 starts with words 1,
        // 6, 11 and round 3 with 0, 7, 14.
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        // Needs the old a, so it comes before the four words shift along; sums wrap modulo 2^32,
        // as MD5 requires.
        std::uint32_t rotated = rotate_left(a + f + sines[i] + x[k], shifts[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(md5_context *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Update(md5_context *context, const void *input, std::size_t length) {
    const auto *bytes = static_cast<const std::uint8_t *>(input);
    std::size_t pending = static_cast<std::size_t>(context->count % 64);
    // Counted before the early return below, but after pending was taken from the old count.
    context->count += length;

    // With 60 bytes pending and 100 new ones, 4 complete the buffered block, 64 are hashed
    // straight from the input and 32 are left in the buffer.
    if (pending > 0) {
        std::size_t take = 64 - pending;
        if (length < take) {
            std::memcpy(context->buffer + pending, bytes, length);
            return;
        }
        std::memcpy(context->buffer + pending, bytes, take);
        md5_transform(context->state, context->buffer);
        bytes += take;
        length -= take;
    }
    while (length >= 64) {
        md5_transform(context->state, bytes);
        bytes += 64;
        length -= 64;
    }
    if (length > 0)
        std::memcpy(context->buffer, bytes, length);
}

void MD5Final(std::uint8_t digest[md5_digest_size], md5_context *context) {
    // The bit count is taken before padding changes the byte count.
    std::uint64_t bits = context->count * 8;
    std::uint8_t length_bytes[8];
    store_le32(length_bytes, std::uint32_t(bits));
    store_le32(length_bytes + 4, std::uint32_t(bits >> 32));

    // 0x80, then zeros up to 56 bytes modulo 64, leaving room for the length.
    static const std::uint8_t padding[64] = {0x80};
    std::size_t pending = static_cast<std::size_t>(context->count % 64);
    // With 3 bytes pending the pad is 53, and 3 + 53 + 8 fills one block. With 60 pending the
    // length no longer fits, so the pad is 60 and a second block is used. The longest pad, at 56
    // pending, is 64, the size of the array.
    std::size_t pad = pending < 56 ? 56 - pending : 120 - pending;
    MD5Update(context, padding, pad);
    // These eight bytes complete the last block, so the state is final once this returns.
    MD5Update(context, length_bytes, sizeof length_bytes);

    for (int i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, context->state[i]);
    std::memset(context, 0, sizeof *context);
}

void MD5(const void *data, std::size_t length, std::uint8_t digest[md5_digest_size]) {
    md5_context context;
    MD5Init(&context);
    if (length > 0)
        MD5Update(&context, data, length);
    MD5Final(digest, &context);
}

} // namespace pandel
