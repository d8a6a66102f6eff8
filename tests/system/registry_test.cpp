/*
 * Checks the registry's header codec, its record writes and its record reads against images
 * assembled byte by byte. The images follow one layout: a 212-byte header (4 magic bytes, a
 * 16-byte digest, eight 24-byte entries), then the records from offset 256, in entry order, each
 * taking up its full capacity. The device tests put an image on "/dev/syscfg", call the registry
 * through a fixture helper or directly, and compare the result with what the device then holds.
 * The fixture's event log also pins the order of reads and writes, and it restarts with each
 * write().
 */
#include "system/registry.h"

#include "system/md5.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace pandel {
namespace {

// Registry images are built here from the byte layout alone, independently
// of the codec under test; only the digest comes from MD5, which has its
// own tests.
struct entry_spec {
    // At most 16 bytes. A 16-byte name fills its field and leaves no terminating zero, which one
    // test below relies on.
    const char *name;
    // Bytes set aside for the record. The sum of the capacities before an entry, plus 256, is
    // where its record starts.
    std::int32_t capacity;
    // Bytes in use, signed like the capacity so that tests can store negative values.
    std::int32_t length;
};

// Goes through unsigned so that the shifts are well defined for negative values: -2 becomes fe ff
// ff ff.
std::string le32(std::int32_t value) {
    auto v = static_cast<std::uint32_t>(value);
    return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char(v >> 24)};
}

// Builds a header with a matching digest, so a test that wants an invalid one has to damage the
// result afterwards. Takes at most eight entries, because a ninth would be written at offset 212,
// past the end. Unused entries stay zero.
std::string header_image(std::vector<entry_spec> entries) {
    std::string h(212, '\0');
    // The explicit count of 4 keeps the zero byte that belongs to the magic; without it the string
    // would end after "REG".
    h.replace(0, 4, std::string("REG\0", 4));
    std::size_t at = 20;
    for (const auto &e : entries) {
        h.replace(at, std::strlen(e.name), e.name);
        h.replace(at + 16, 4, le32(e.capacity));
        h.replace(at + 20, 4, le32(e.length));
        at += 24;
    }
    // Has to follow the loop, since the digest is taken over the 192 entry bytes at 20 to 211. The
    // result fills bytes 4 to 19, outside the digested range.
    MD5(h.data() + 20, 192, reinterpret_cast<std::uint8_t *>(h.data() + 4));
    return h;
}

// With these two entries hwinfo occupies 256 to 767 and syscfg starts at 256 + 512 = 768, the
// offset used throughout the tests below.
std::string default_header(std::int32_t syscfg_length) {
    return header_image({{"hwinfo", 512, 0}, {"syscfg", 32768, syscfg_length}});
}

// Bytes that are neither zero nor the payload, so that a byte the registry
// should have left alone shows when it was touched.
std::string filler(std::size_t n) {
    // The high bit is set in each byte, while payload() yields plain ASCII for the starting
    // letters used here, so the two can't be confused. A byte depends only on its index, so a
    // slice of a longer filler equals the same slice of a shorter one.
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(0x80 | ((i * 37 + 11) & 0x7f));
    return s;
}

// Cycles through 26 consecutive characters from first. A shorter payload is a prefix of a longer
// one with the same start, which lets a partly written record be checked against payload(3328).
std::string payload(std::size_t n, char first = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char(first + i % 26);
    return s;
}

// Works on a copy, so one base image can serve several cases. The size stays the same as long as
// the patch ends within the image.
std::string patched(std::string image, std::size_t at, const std::string &bytes) {
    image.replace(at, bytes.size(), bytes);
    return image;
}

// Shared by the write and read tests. write() must run before trace(), syncs() and err mean
// anything, and they then describe the latest call.
class registry_test : public testing::test_env {
  protected:
    // Runs writeregistry on "/dev/syscfg" and keeps what it said.
    int write(const char *name, const std::string &data, int length, off_t base = 0) {
        // Drops the events of earlier calls, so that trace() and syncs() cover this call alone.
        devs->clear_events();
        ::testing::internal::CaptureStderr();
        // The length is passed apart from the data, so a test can hand over a negative one.
        int result = writeregistry("/dev/syscfg", name, data.data(), length, base);
        // Ends the capture begun above. It has to happen before the next capture starts, as Google
        // Test allows one at a time.
        err = ::testing::internal::GetCapturedStderr();
        return result;
    }

    // The device activity on "/dev/syscfg" as "open read:4096 write:4096 close".
    std::string trace() const {
        // An empty string means no activity on this device. Failed calls show their result, as in
        // "write:-1", so a trace tells a short read from an error.
        std::string out;
        for (const auto &ev : devs->events_of("/dev/syscfg")) {
            if (!out.empty())
                out += ' ';
            switch (ev.kind) {
            case device_event::OPEN:
                out += ev.result < 0 ? "open:-1" : "open";
                break;
            case device_event::READ:
                out += "read:" + std::to_string(ev.result);
                break;
            case device_event::WRITE:
                out += "write:" + std::to_string(ev.result);
                break;
            case device_event::CLOSE:
                out += "close";
                break;
            default:
                // Keeps an unexpected kind of event visible, so that it breaks the comparison
                // instead of passing unnoticed.
                out += "other";
                break;
            }
        }
        return out;
    }

    // Counts over all events, not just those of "/dev/syscfg". Successful writes expect three
    // syncs, yet their traces contain no "other", so syncs must not turn up among that device's
    // own events.
    int syncs() const {
        int n = 0;
        for (const auto &ev : devs->events())
            n += ev.kind == device_event::SYNC;
        return n;
    }

    std::string err;
};

// --- the header codec and digest ---

TEST(registry_header, default_reg_is_the_documented_layout) {
    // The second entry begins at 20 + 24 = 44, and a capacity lies 16 bytes into its entry, hence
    // 36 and 60. Both lengths, at 40 and 64, stay zero.
    std::string expected(212, '\0');
    expected.replace(0, 4, std::string("REG\0", 4));
    expected.replace(20, 6, "hwinfo");
    expected.replace(36, 4, std::string("\x00\x02\x00\x00", 4)); // 512
    expected.replace(44, 6, "syscfg");
    expected.replace(60, 4, std::string("\x00\x80\x00\x00", 4)); // 32768
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(default_reg.data()), default_reg.size()),
              expected);
    // Its digest is left zero, so it is never valid as it stands.
    EXPECT_EQ(check_header(default_reg.data()), 0);
}

TEST(registry_header, digest_covers_the_entries_only) {
    std::vector<std::uint8_t> block(4096, 0);
    std::memcpy(block.data(), default_reg.data(), default_reg.size());
    update_header_digest(block.data());
    ASSERT_EQ(check_header(block.data()), 1);
    std::string as_text(block.begin(), block.begin() + 212);
    // Compares the digest made by update_header_digest with the one header_image computes on its
    // own.
    EXPECT_EQ(as_text, default_header(0));

    // Every entry byte and every magic byte counts; the digest's own bytes
    // and anything past the header do not enter the digest.
    for (std::size_t i = 0; i < 212; ++i) {
        std::vector<std::uint8_t> damaged = block;
        damaged[i] ^= 0x01;
        EXPECT_EQ(check_header(damaged.data()), 0) << "byte " << i;
    }
    // These are the first byte after the header, the last before the records, the first record
    // byte and the last byte of the block.
    for (std::size_t i : {212u, 255u, 256u, 4095u}) {
        std::vector<std::uint8_t> changed = block;
        changed[i] ^= 0xff;
        EXPECT_EQ(check_header(changed.data()), 1) << "byte " << i;
    }
}

TEST(registry_header, codec_reads_little_endian_fields_at_their_offsets) {
    // 0x01020304 is stored as 04 03 02 01, so a swapped byte order would read back as 0x04030201.
    // The second name is the longest that still leaves room for its zero.
    std::string image =
        header_image({{"first", 0x01020304, -2}, {"a-name-of-15-ch", 7, 0x7fffffff}, {"", 0, 0}});
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(image.data());
    registry_header h = registry_header_decode(bytes);
    EXPECT_EQ(std::string(h.magic, 4), std::string("REG\0", 4));
    EXPECT_STREQ(h.entries[0].name, "first");
    EXPECT_EQ(h.entries[0].capacity, 0x01020304);
    EXPECT_EQ(h.entries[0].length, -2);
    EXPECT_STREQ(h.entries[1].name, "a-name-of-15-ch");
    EXPECT_EQ(h.entries[1].capacity, 7);
    EXPECT_EQ(h.entries[1].length, 0x7fffffff);
    EXPECT_EQ(h.entries[7].capacity, 0);

    // The 0xee fill exposes a byte that the encoder leaves out. Comparing the full image means the
    // digest has to survive the round trip as well.
    std::vector<std::uint8_t> out(212, 0xee);
    registry_header_encode(h, out.data());
    EXPECT_EQ(std::string(out.begin(), out.end()), image);
}

// --- writing a record ---

struct write_case {
    const char *what;
    // Written to the device afresh for each case, so cases do not depend on one another.
    std::string before; // the whole device
    const char *name;
    int length; // of payload(length)
    off_t base;
    // The length on success, -1 on failure. It also decides how many syncs are expected.
    int result;
    const char *trace;
    // Has to match the whole text, so an empty pattern demands silence. Line numbers in messages
    // are matched as [0-9]+ so that edits to the registry source don't break the cases.
    const char *message; // regex for everything on standard error
    std::string after;
};

std::vector<write_case> write_cases() {
    // One valid header whose "syscfg" starts in block 0 after 1000 bytes of
    // another record, and one whose "syscfg" starts in block 2.
    std::string custom = header_image({{"boot", 1000, 3}, {"syscfg", 2000, 9}, {"extra", 64, 0}});
    // Here syscfg starts at 256 + 8000 = 8256, which is byte 64 of block 2, so the header and the
    // record can't share a write.
    std::string late = header_image({{"big", 8000, 17}, {"syscfg", 100, 0}});
    std::string valid_region = patched(filler(40960), 0, custom);
    std::string late_region = patched(filler(16384), 0, late);
    // With this header syscfg would start at 256 + 300 = 556. The cases expect the data at 768,
    // which shows that the rejected header's entries were not used.
    std::string wrong_digest = header_image({{"alpha", 300, 1}, {"syscfg", 100, 2}});
    wrong_digest[10] ^= 0x40;
    std::string wrong_magic = header_image({{"alpha", 300, 1}, {"syscfg", 100, 2}});
    // The digest doesn't cover the magic and still matches, so the magic alone makes this header
    // invalid.
    wrong_magic[2] = 'X';
    std::string zeros(40960, '\0');

    // Expected images are patched from the same "before" image, so any stray change shows up. The
    // traces follow from the block arithmetic: 4000 bytes at 768 put 4096 - 768 = 3328 in the
    // first block and 672 in the second, and 32768 bytes end at 33536, inside the ninth block. A
    // record that begins in block 0 goes out together with the header; a later one needs its own
    // read and write after the header block.
    std::vector<write_case> cases = {
        {"erased region: the default header goes out with the data in one write", zeros, "syscfg",
         80, 0, 80, "open read:4096 write:4096 close", "",
         patched(patched(zeros, 0, default_header(80)), 768, payload(80))},
        {"a valid header keeps its entries; only the length and digest change", valid_region,
         "syscfg", 80, 0, 80, "open read:4096 write:4096 close", "",
         patched(patched(valid_region, 0,
                         header_image({{"boot", 1000, 3}, {"syscfg", 2000, 80}, {"extra", 64, 0}})),
                 256 + 1000, payload(80))},
        {"length 0 still writes the header block", valid_region, "syscfg", 0, 0, 0,
         "open read:4096 write:4096 close", "",
         patched(valid_region, 0,
                 header_image({{"boot", 1000, 3}, {"syscfg", 2000, 0}, {"extra", 64, 0}}))},
        {"4000 bytes: 3328 in the first block, 672 in the second", zeros, "syscfg", 4000, 0, 4000,
         "open read:4096 write:4096 read:4096 write:4096 close", "",
         patched(patched(zeros, 0, default_header(4000)), 768, payload(4000))},
        {"the whole capacity, 32768 bytes, over nine blocks", std::string(36864, '\0'), "syscfg",
         32768, 0, 32768,
         "open read:4096 write:4096 read:4096 write:4096 read:4096 write:4096 read:4096 "
         "write:4096 read:4096 write:4096 read:4096 write:4096 read:4096 write:4096 read:4096 "
         "write:4096 read:4096 write:4096 close",
         "",
         patched(patched(std::string(36864, '\0'), 0, default_header(32768)), 768, payload(32768))},
        {"a record in a later block: header block first, then the record's block", late_region,
         "syscfg", 80, 0, 80, "open read:4096 write:4096 read:4096 write:4096 close", "",
         patched(patched(late_region, 0, header_image({{"big", 8000, 17}, {"syscfg", 100, 80}})),
                 256 + 8000, payload(80))},
        {"a wrong digest: the default header replaces the first 212 bytes only",
         patched(filler(8192), 0, wrong_digest), "syscfg", 80, 0, 80,
         "open read:4096 write:4096 close", "",
         patched(patched(filler(8192), 0, default_header(80)), 768, payload(80))},
        {"a wrong magic: the default header as well", patched(filler(8192), 0, wrong_magic),
         "syscfg", 80, 0, 80, "open read:4096 write:4096 close", "",
         patched(patched(filler(8192), 0, default_header(80)), 768, payload(80))},
        {"a non-zero base: blocks count from the base, bytes before it stay", filler(8192) + zeros,
         "syscfg", 4000, 8192, 4000, "open read:4096 write:4096 read:4096 write:4096 close", "",
         patched(patched(filler(8192) + zeros, 8192, default_header(4000)), 8192 + 768,
                 payload(4000))},
        {"a non-zero base with the record in a later block", filler(12288) + late_region, "syscfg",
         80, 12288, 80, "open read:4096 write:4096 read:4096 write:4096 close", "",
         patched(patched(filler(12288) + late_region, 12288,
                         header_image({{"big", 8000, 17}, {"syscfg", 100, 80}})),
                 12288 + 256 + 8000, payload(80))},
        {"the other default record", zeros, "hwinfo", 512, 0, 512,
         "open read:4096 write:4096 close", "",
         patched(patched(zeros, 0, header_image({{"hwinfo", 512, 512}, {"syscfg", 32768, 0}})), 256,
                 payload(512))},

        // Refused before anything is written: the device is left as it was.
        {"a name no entry has", valid_region, "nosuch", 80, 0, -1, "open read:4096 close",
         "no data named nosuch in registry\n", valid_region},
        {"names match exactly, capitals included", valid_region, "SYSCFG", 80, 0, -1,
         "open read:4096 close", "no data named SYSCFG in registry\n", valid_region},
        {"a prefix of a name does not match", valid_region, "sys", 80, 0, -1,
         "open read:4096 close", "no data named sys in registry\n", valid_region},
        {"one byte over the capacity", zeros, "syscfg", 32769, 0, -1, "open read:4096 close",
         "registry:[0-9]+: registry syscfg overflow!\n", zeros},
        {"a negative length", zeros, "syscfg", -1, 0, -1, "open read:4096 close",
         "registry:[0-9]+: registry syscfg overflow!\n", zeros},
        {"a region shorter than one block", filler(1000), "syscfg", 80, 0, -1,
         "open read:1000 close", "cannot read registry header: .*\n", filler(1000)},
        {"a base past the end of the region", zeros, "syscfg", 80, 40960, -1, "open read:0 close",
         "cannot read registry header: .*\n", zeros},
        {"the base cannot be sought, record in block 0", zeros, "syscfg", 80, -4096, -1,
         "open read:4096 close", "registry:[0-9]+: seek to 0 error: Invalid argument\n", zeros},
        {"the base cannot be sought, record in a later block", late_region, "syscfg", 80, -4096, -1,
         "open read:4096 close", "registry:[0-9]+: seek error: Invalid argument\n", late_region},

        // Failures after the header went out leave it there with the new
        // length, and the record only partly written.
        {"the region ends inside the record", std::string(4096, '\0'), "syscfg", 4000, 0, -1,
         "open read:4096 write:4096 read:0 close", "registry:[0-9]+: read error: .*\n",
         patched(patched(std::string(4096, '\0'), 0, default_header(4000)), 768, payload(3328))},
        {"the region ends before a later record", late_region.substr(0, 4096), "syscfg", 80, 0, -1,
         "open read:4096 write:4096 read:0 close", "registry:[0-9]+: read error: .*\n",
         header_image({{"big", 8000, 17}, {"syscfg", 100, 80}}) + filler(4096).substr(212)},
    };
    return cases;
}

TEST_F(registry_test, write_cases) {
    for (const auto &c : write_cases()) {
        SCOPED_TRACE(c.what);
        write_file("/dev/syscfg", c.before);
        // A negative length must not reach the size_t conversion, where -1 would ask for an
        // enormous string.
        std::string data = payload(c.length > 0 ? std::size_t(c.length) : 0);
        EXPECT_EQ(write(c.name, data, c.length, c.base), c.result);
        EXPECT_EQ(trace(), c.trace);
        EXPECT_TRUE(std::regex_match(err, std::regex(c.message))) << "stderr: " << err;
        // Failures expect no sync at all, even those that come after the header has been written.
        EXPECT_EQ(syncs(), c.result >= 0 ? 3 : 0);
        std::string after = read_file("/dev/syscfg");
        // Stops here on a size mismatch, because the loop below indexes both strings by the size
        // of one.
        ASSERT_EQ(after.size(), c.after.size());
        // Find the first differing byte rather than printing 40 KiB.
        std::size_t diff = 0;
        while (diff < after.size() && after[diff] == c.after[diff])
            ++diff;
        EXPECT_EQ(diff, after.size()) << "first wrong byte at " << diff;
    }
}

TEST_F(registry_test, erased_region_write_is_the_header_block_itself) {
    write_file("/dev/syscfg", std::string(40960, '\0'));
    ASSERT_EQ(write("syscfg", payload(80), 80), 80);
    auto events = devs->events_of("/dev/syscfg");
    ASSERT_EQ(events.size(), 4u);
    // Event 2 is the write, after the open and the read. Its bytes are what was sent to the
    // device, checked here without reading the file back.
    const auto &block = events[2].bytes;
    ASSERT_EQ(block.size(), 4096u);
    std::string written(block.begin(), block.end());
    EXPECT_EQ(written.substr(0, 212), default_header(80));
    // The gap between the header's end at 212 and the first record at 256 goes out as zeros.
    EXPECT_EQ(written.substr(212, 44), std::string(44, '\0'));
    EXPECT_EQ(written.substr(256, 512), std::string(512, '\0'));
    EXPECT_EQ(written.substr(768, 80), payload(80));
    EXPECT_EQ(written.substr(848), std::string(4096 - 848, '\0'));
    EXPECT_EQ(check_header(block.data()), 1);
}

// Writing a record doesn't clear its remainder: after 100 and then 10 bytes, the header says 10
// while bytes 778 to 867 still hold the first payload from its eleventh byte on.
TEST_F(registry_test, shorter_second_write_keeps_the_earlier_bytes) {
    write_file("/dev/syscfg", std::string(40960, '\0'));
    ASSERT_EQ(write("syscfg", payload(100, 'a'), 100), 100);
    ASSERT_EQ(write("syscfg", payload(10, 'A'), 10), 10);
    std::string after = read_file("/dev/syscfg");
    EXPECT_EQ(after.substr(0, 212), default_header(10));
    EXPECT_EQ(after.substr(768, 10), payload(10, 'A'));
    EXPECT_EQ(after.substr(778, 90), payload(100, 'a').substr(10));
}

// These headers have valid digests, so they are not replaced by the default one and the capacities
// alone cause the refusal. In the third row the two capacities add up to 0xfffffe00, which would
// wrap to -512 in 32 bits. In the last, the record starts at 0x7ffff100, which still fits, but
// ends at 0x80000100, so the end needs checking as well as the start.
TEST_F(registry_test, unusable_capacities_are_refused_without_a_write) {
    struct {
        const char *what;
        std::vector<entry_spec> entries;
    } rows[] = {
        {"a negative capacity before the record", {{"hwinfo", -512, 0}, {"syscfg", 100, 0}}},
        {"a negative capacity of the record", {{"hwinfo", 512, 0}, {"syscfg", -1, 0}}},
        {"capacities before the record that pass 2 GiB",
         {{"a", 0x7fffff00, 0}, {"b", 0x7fffff00, 0}, {"syscfg", 16, 0}}},
        {"a record that ends past 2 GiB", {{"hwinfo", 0x7ffff000, 0}, {"syscfg", 0x1000, 0}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string image = patched(std::string(8192, '\0'), 0, header_image(row.entries));
        write_file("/dev/syscfg", image);
        EXPECT_EQ(write("syscfg", payload(8), 8), -1);
        // The same message as for an unknown name: an entry whose position can't be used counts as
        // not found.
        EXPECT_EQ(err, "no data named syscfg in registry\n");
        EXPECT_EQ(trace(), "open read:4096 close");
        EXPECT_EQ(read_file("/dev/syscfg"), image);
    }
}

TEST_F(registry_test, an_unterminated_entry_name_matches_nothing) {
    // 16 name bytes without a zero: the name would run into the capacity,
    // whose first byte (256 = 00 01 00 00) would end it as a string.
    std::string image = patched(std::string(8192, '\0'), 0,
                                header_image({{"syscfgsyscfgsysc", 256, 0}, {"syscfg", 100, 0}}));
    write_file("/dev/syscfg", image);
    // Plain string comparison would call this a match, because the capacity's zero low byte
    // happens to follow the 16 name bytes.
    EXPECT_EQ(write("syscfgsyscfgsysc", payload(8), 8), -1);
    EXPECT_EQ(err, "no data named syscfgsyscfgsysc in registry\n");
    // The next entry is still found after the full-width one.
    EXPECT_EQ(write("syscfg", payload(8), 8), 8);
    // The full-width entry still takes up its 256 bytes, so syscfg starts at 256 + 256 = 512.
    EXPECT_EQ(read_file("/dev/syscfg").substr(256 + 256, 8), payload(8));
}

TEST_F(registry_test, device_failures) {
    // No device at all.
    EXPECT_EQ(write("syscfg", payload(80), 80), -1);
    EXPECT_TRUE(std::regex_match(err, std::regex("registry:[0-9]+: cannot open device /dev/syscfg: "
                                                 "No such file or directory\n")))
        << err;
    EXPECT_EQ(trace(), "open:-1");

    // A write error on a record of block 0 and on the header of a later one.
    write_file("/dev/syscfg", std::string(8192, '\0'));
    // Armed once for both parts: the second write below is expected to fail too, although
    // write_file has replaced the contents in between.
    devs->fail_write("/dev/syscfg", EIO);
    EXPECT_EQ(write("syscfg", payload(80), 80), -1);
    EXPECT_TRUE(std::regex_match(
        err, std::regex("registry:[0-9]+: write regitry syscfg error: Input/output error\n")))
        << err;
    EXPECT_EQ(trace(), "open read:4096 write:-1 close");

    write_file("/dev/syscfg", patched(std::string(16384, '\0'), 0,
                                      header_image({{"big", 8000, 0}, {"syscfg", 100, 0}})));
    // The header block goes out first, so its failure ends the call before the block holding the
    // record is read.
    EXPECT_EQ(write("syscfg", payload(80), 80), -1);
    EXPECT_TRUE(std::regex_match(
        err, std::regex("registry:[0-9]+: write registry header error: Input/output error\n")))
        << err;
    EXPECT_EQ(trace(), "open read:4096 write:-1 close");
    // Covers just the last write(), since that call cleared the earlier events.
    EXPECT_EQ(syncs(), 0);
}

TEST_F(registry_test, write_registry_is_syscfg_at_base_0) {
    write_file("/dev/syscfg", std::string(8192, '\0'));
    ::testing::internal::CaptureStderr();
    // This function takes neither a path nor a base, so the bytes found afterwards at 0 and 768 of
    // "/dev/syscfg" show which ones it uses.
    EXPECT_EQ(write_registry("syscfg", "abc", 3), 3);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::string after = read_file("/dev/syscfg");
    EXPECT_EQ(after.substr(0, 212), default_header(3));
    EXPECT_EQ(after.substr(768, 3), "abc");
}

// --- reading a record ---

class registry_read_test : public registry_test {
  protected:
    // The letter Z, which doesn't occur in the payloads that the read tests store.
    static constexpr char guard = '\x5a';
    std::string buffer;
    int read(const char *name, std::size_t size, off_t base = 0) {
        // The 16 extra bytes lie beyond the size passed on, so an overrun changes a guard byte
        // instead of memory outside the string.
        buffer.assign(size + 16, guard);
        return read_registry("/dev/syscfg", name, buffer.data(), size, base);
    }
};

TEST_F(registry_read_test, reads_back_what_was_written) {
    write_file("/dev/syscfg", filler(4096) + std::string(40960, '\0'));
    ASSERT_EQ(write("syscfg", payload(4000), 4000, 4096), 4000);
    // hwinfo shares the first block with the header and the start of syscfg, so this write must
    // preserve both syscfg's stored length and its data. The reads below confirm it.
    ASSERT_EQ(write("hwinfo", payload(5, 'K'), 5, 4096), 5);

    // The buffer has room for 32768 bytes, but the copy has to stop at the stored length of 4000.
    EXPECT_EQ(read("syscfg", 32768, 4096), 4000);
    EXPECT_EQ(buffer.substr(0, 4000), payload(4000));
    EXPECT_EQ(buffer.substr(4000, 16), std::string(16, guard)) << "copied past the record";

    EXPECT_EQ(read("hwinfo", 512, 4096), 5);
    EXPECT_EQ(buffer.substr(0, 5), payload(5, 'K'));

    // A buffer smaller than the record gets what fits and nothing more;
    // the stored length still comes back.
    EXPECT_EQ(read("syscfg", 10, 4096), 4000);
    EXPECT_EQ(buffer.substr(0, 10), payload(10));
    EXPECT_EQ(buffer.substr(10), std::string(16, guard));
    EXPECT_EQ(read("syscfg", 0, 4096), 4000);
    EXPECT_EQ(buffer, std::string(16, guard));
}

TEST_F(registry_read_test, unreadable_records) {
    // Gives each damaged layout a matching digest, so that a row fails for the reason it names and
    // not because of the digest.
    auto region = [](std::vector<entry_spec> entries, std::size_t size) {
        return patched(std::string(size, '\0'), 0, header_image(std::move(entries)));
    };
    std::string bad_digest = region({{"syscfg", 100, 5}}, 4096);
    bad_digest[4] ^= 1;
    struct {
        const char *what;
        std::string image; // empty: no device
        const char *name;
    } rows[] = {
        {"no device", "", "syscfg"},
        {"an erased region", std::string(40960, '\0'), "syscfg"},
        {"a wrong digest", bad_digest, "syscfg"},
        {"a region shorter than the header", region({{"syscfg", 100, 5}}, 4096).substr(0, 200),
         "syscfg"},
        {"an unknown name", region({{"syscfg", 100, 5}}, 4096), "hwinfo"},
        {"capitals", region({{"syscfg", 100, 5}}, 4096), "SYSCFG"},
        {"a stored length above the capacity", region({{"syscfg", 100, 101}}, 4096), "syscfg"},
        {"a negative stored length", region({{"syscfg", 100, -1}}, 4096), "syscfg"},
        {"a negative capacity before the record",
         region({{"hwinfo", -256, 0}, {"syscfg", 100, 5}}, 4096), "syscfg"},
        {"capacities that pass 2 GiB",
         region({{"a", 0x7fffff00, 0}, {"b", 0x7fffff00, 0}, {"syscfg", 100, 5}}, 4096), "syscfg"},
        {"a record beyond the end of the region", region({{"syscfg", 100, 50}}, 256 + 20),
         "syscfg"},
    };
    // Reading an erased region fails, whereas writing to one creates the default header. In the
    // row with a capacity of -256, syscfg would start at 256 - 256 = 0, on top of the header
    // itself.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // Removes the previous row's file, so that the row without an image really has no device.
        std::remove(real_path("/dev/syscfg").c_str());
        if (!row.image.empty())
            write_file("/dev/syscfg", row.image);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(read(row.name, 4096), -1);
        // Failed reads are reported through the result alone, unlike failed writes, which print a
        // message.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // The first 50 bytes are left unchecked because the last row has a 50-byte record with
        // only 20 bytes present, and a partial read may already have stored some of it.
        EXPECT_EQ(buffer.substr(50), std::string(4096 + 16 - 50, guard));
    }
}

TEST_F(registry_read_test, an_empty_record_reads_as_length_zero) {
    write_file("/dev/syscfg",
               patched(std::string(4096, '\0'), 0, header_image({{"syscfg", 100, 0}})));
    // An empty record gives 0, distinct from the -1 of an unreadable one, and leaves all 100 + 16
    // guard bytes alone.
    EXPECT_EQ(read("syscfg", 100), 0);
    EXPECT_EQ(buffer, std::string(116, guard));
}

} // namespace
} // namespace pandel
