#include "system/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pandel {
namespace {

std::string hex(const std::uint8_t digest[md5_digest_size]) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < md5_digest_size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

std::string md5_hex(const void *data, std::size_t length) {
    std::uint8_t digest[md5_digest_size];
    MD5(data, length, digest);
    return hex(digest);
}

// The same bytes fed to MD5Update in pieces of the given sizes, cycling.
std::string md5_hex_in_pieces(const std::vector<std::uint8_t> &data,
                              const std::vector<std::size_t> &pieces) {
    md5_context context;
    MD5Init(&context);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        MD5Update(&context, data.data() + at, n);
        at += n;
    }
    std::uint8_t digest[md5_digest_size];
    MD5Final(digest, &context);
    return hex(digest);
}

// 100003 bytes: the low byte of each step of xorshift32 (shifts 13, 17, 5)
// from the seed 0x2545F491. The expected digest was made by writing these
// bytes to a file with a separate script and running md5sum on it.
std::vector<std::uint8_t> pseudo_random_bytes() {
    std::vector<std::uint8_t> bytes(100003);
    std::uint32_t x = 0x2545F491;
    for (auto &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}
constexpr const char *pseudo_random_md5 = "2b78ee2c3f381a5a5e0f6cbf250fa84a";

TEST(md5, rfc1321_test_suite) {
    struct {
        const char *input;
        const char *digest;
    } suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &row : suite) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(md5_hex(row.input, std::string(row.input).size()), row.digest);
    }
}

TEST(md5, pseudo_random_buffer_matches_md5sum) {
    std::vector<std::uint8_t> bytes = pseudo_random_bytes();
    EXPECT_EQ(md5_hex(bytes.data(), bytes.size()), pseudo_random_md5);
}

TEST(md5, pieces_of_any_size_give_the_same_digest) {
    std::vector<std::uint8_t> bytes = pseudo_random_bytes();
    // Sizes around the 64-byte block and the 56-byte padding boundary, so
    // pieces both fill and straddle the pending block.
    std::vector<std::vector<std::size_t>> schedules = {
        {1}, {3}, {7, 13}, {55, 1, 8}, {63}, {64}, {65}, {1, 127, 2, 200}, {4096, 5},
    };
    for (const auto &schedule : schedules) {
        SCOPED_TRACE(::testing::PrintToString(schedule));
        EXPECT_EQ(md5_hex_in_pieces(bytes, schedule), pseudo_random_md5);
    }
}

TEST(md5, lengths_around_the_padding_boundary) {
    // Runs of 'a' that end just before, on and just after the 56-byte padding
    // limit and the 64-byte block, whole and byte by byte; the digests are
    // md5sum's for the same runs.
    struct {
        std::size_t length;
        const char *digest;
    } rows[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
        {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
        {128, "e510683b3f5ffe4093d021808bc6ff70"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.length);
        std::vector<std::uint8_t> bytes(row.length, 'a');
        EXPECT_EQ(md5_hex(bytes.data(), bytes.size()), row.digest);
        EXPECT_EQ(md5_hex_in_pieces(bytes, {1}), row.digest);
    }
}

} // namespace
} // namespace pandel
