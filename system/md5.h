// MD5 message digest (RFC 1321). The registry header carries the digest of
// its entries, which is what tells a written header from erased flash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pandel {

constexpr std::size_t md5_digest_size = 16;

struct md5_context {
    std::uint32_t state[4];  // A, B, C, D
    std::uint64_t count;     // bytes hashed so far
    std::uint8_t buffer[64]; // the pending part of the current 64-byte block
};

void MD5Init(md5_context *context);
void MD5Update(md5_context *context, const void *input, std::size_t length);
// Writes the 16-byte digest and wipes the context.
void MD5Final(std::uint8_t digest[md5_digest_size], md5_context *context);

// The digest of length bytes at data, in one call.
void MD5(const void *data, std::size_t length, std::uint8_t digest[md5_digest_size]);

} // namespace pandel
