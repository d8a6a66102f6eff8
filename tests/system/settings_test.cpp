/*
 * Checks the settings text from the single line up to the device. The first tests work on strings
 * in memory: splitting one KEY="value" line, finding a key, and setting or unsetting it while the
 * other lines stay as they were. The getsyscfg tests then write a record to /dev/syscfg through
 * write_registry and read values back by key. Those share a fixture that resets the settings state
 * on both sides of a test, so a value read in one cannot reach the next.
 */
#include "system/settings.h"

#include "platform/framework.h"
#include "system/registry.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pandel {
namespace {

TEST(parse_syscfg_line, accepts_only_key_equals_quoted_value) {
    struct {
        const char *line;
        bool ok;
        const char *key;
        const char *value;
    } rows[] = {
        {"LCD=\"1\"", true, "LCD", "1"},
        {"UPTIME_COUNTER=\"1234\"", true, "UPTIME_COUNTER", "1234"},
        {"EMPTY=\"\"", true, "EMPTY", ""},
        {"SPACES=\"a b  c\"", true, "SPACES", "a b  c"},
        {"EQ=\"a=b\"", true, "EQ", "a=b"}, // only the first '=' splits
        {"K = \"v\"", false, "", ""},      // the quote must follow '=' at once
        {"K =\"v\"", true, "K ", "v"},     // the key is everything before '='
        {"NOEQUALS", false, "", ""},
        {"NOQUOTES=1", false, "", ""},
        {"UNCLOSED=\"1", false, "", ""},
        {"LONE=\"", false, "", ""},
        {"TRAILING=\"1\" ", false, "", ""},
        {"TRAILING=\"1\"x", false, "", ""},
        {"INNER=\"a\"b\"", false, "", ""},
        {"CR=\"1\"\r", false, "", ""},
        {"=\"nokey\"", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.line);
        // Key and value are compared only for accepted lines; what a refused line leaves in them
        // is not pinned down.
        std::string_view key = "unset", value = "unset";
        ASSERT_EQ(parse_syscfg_line(row.line, &key, &value), row.ok);
        if (row.ok) {
            EXPECT_EQ(key, row.key);
            EXPECT_EQ(value, row.value);
        }
    }
}

// A="bad has no closing quote, so it is skipped and A="first" wins over the later A="second". The
// key A="bad finds nothing, since a key ends before the first '='.
TEST(find_syscfg_value, first_well_formed_line_wins) {
    const std::string text = "JUNK\n"
                             "A=\"bad\n"
                             "A=\"first\"\n"
                             "B=\"\"\n"
                             "A=\"second\"\n"
                             "\n"
                             "LAST=\"no line end\"";
    struct {
        const char *key;
        bool found;
        const char *value;
    } rows[] = {
        {"A", true, "first"}, {"B", true, ""}, {"LAST", true, "no line end"}, {"JUNK", false, ""},
        {"a", false, ""},     {"", false, ""}, {"A=\"bad", false, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        std::string value = "untouched";
        EXPECT_EQ(find_syscfg_value(text, row.key, &value), row.found);
        if (row.found) {
            EXPECT_EQ(value, row.value);
        }
    }
}

// Appending ends an unfinished last line first, but replacing that last line leaves it without a
// line end.
TEST(set_syscfg_value, edits_keep_every_other_line) {
    struct {
        const char *what;
        const char *before;
        const char *key;
        const char *value;
        const char *after;
    } rows[] = {
        {"append to nothing", "", "LCD", "1", "LCD=\"1\"\n"},
        {"append after a line end", "A=\"1\"\n", "B", "2", "A=\"1\"\nB=\"2\"\n"},
        {"append to a last line without a line end", "A=\"1\"", "B", "2", "A=\"1\"\nB=\"2\"\n"},
        {"replace in place", "A=\"1\"\nB=\"2\"\nC=\"3\"\n", "B", "two",
         "A=\"1\"\nB=\"two\"\nC=\"3\"\n"},
        {"replace a last line without a line end", "A=\"1\"\nB=\"2\"", "B", "", "A=\"1\"\nB=\"\""},
        {"later duplicates go, the first place stays", "B=\"x\"\nA=\"1\"\nB=\"y\"\n", "B", "z",
         "B=\"z\"\nA=\"1\"\n"},
        {"malformed lines are kept, even with the key", "junk\nB=\"open\nB=\"1\"\n", "B", "2",
         "junk\nB=\"open\nB=\"2\"\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::string text = row.before;
        EXPECT_EQ(set_syscfg_value(text, row.key, row.value), 0);
        EXPECT_EQ(text, row.after);
    }
}

TEST(set_syscfg_value, refuses_what_would_break_the_line_form) {
    struct {
        const char *key;
        const char *value;
    } rows[] = {
        {"", "v"}, {"A=B", "v"}, {"A\"", "v"}, {"A\nB", "v"}, {"A", "a\"b"}, {"A", "a\nb"},
    };
    for (const auto &row : rows) {
        // PrintToString escapes the line end in a row such as A\nB, which keeps the trace on one
        // line.
        SCOPED_TRACE(::testing::PrintToString(std::string(row.key) + " / " + row.value));
        // The text already holds a valid A, so a refused value for A that was written anyway would
        // show.
        std::string text = "A=\"1\"\n";
        EXPECT_EQ(set_syscfg_value(text, row.key, row.value), -1);
        EXPECT_EQ(text, "A=\"1\"\n");
    }
}

// The result is the number of lines dropped, two here. AB stays because the whole key must match,
// not a prefix.
TEST(unset_syscfg_value, drops_every_line_of_the_key) {
    std::string text = "A=\"1\"\nB=\"2\"\njunk\nA=\"3\"\nAB=\"4\"";
    EXPECT_EQ(unset_syscfg_value(text, "A"), 2);
    EXPECT_EQ(text, "B=\"2\"\njunk\nAB=\"4\"");
    EXPECT_EQ(unset_syscfg_value(text, "nothing"), 0);
    EXPECT_EQ(text, "B=\"2\"\njunk\nAB=\"4\"");
}

class getsyscfg_test : public testing::test_env {
  protected:
    getsyscfg_test() { settings_reset(); }
    // Runs before the base class destructor, so the reset happens while the test environment still
    // exists.
    ~getsyscfg_test() override { settings_reset(); }

    // An erased 36 KiB region with the record written through the store.
    void store(const std::string &record) {
        write_file("/dev/syscfg", std::string(36864, '\0'));
        ::testing::internal::CaptureStderr();
        int stored = write_registry("syscfg", record.data(), int(record.size()));
        ::testing::internal::GetCapturedStderr();
        // A failed ASSERT leaves only this helper, which must return void for it; the calling test
        // goes on.
        ASSERT_EQ(stored, int(record.size()));
    }
};

TEST_F(getsyscfg_test, values_of_the_stored_record) {
    store("UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\nLCD=\"\"\ngarbage\n"
          "LCD=\"late\"\nSIP_LOCAL_PHONE_NUM=\"2001\"");
    struct {
        const char *key;
        const char *value; // nullptr: absent
    } rows[] = {
        {"UPTIME_COUNTER", "1234"},
        {"BOOT_CYCLE_COUNTER", "56"},
        {"LCD", ""},
        {"SIP_LOCAL_PHONE_NUM", "2001"},
        {"garbage", nullptr},
        {"lcd", nullptr},
        {"UPTIME", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        const char *value = getsyscfg(row.key);
        // An absent key gives nullptr, while the first LCD line gives an empty string and hides
        // LCD="late".
        if (row.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, row.value);
        }
    }
}

TEST_F(getsyscfg_test, only_the_stored_length_counts) {
    // A longer record first; the shorter one leaves its tail on the device.
    store("A=\"1\"\nB=\"2\"\n");
    ::testing::internal::CaptureStderr();
    // The first record is 12 bytes and this one 6, so B="2" still lies in bytes 6 to 11 but is
    // outside the stored length.
    ASSERT_EQ(write_registry("syscfg", "A=\"9\"\n", 6), 6);
    ::testing::internal::GetCapturedStderr();
    EXPECT_STREQ(getsyscfg("A"), "9");
    EXPECT_EQ(getsyscfg("B"), nullptr);
}

TEST_F(getsyscfg_test, a_full_record_is_read_to_its_last_byte) {
    // The last line with its leading line end takes 7 bytes, which fills the record to exactly
    // 32768. Its closing quote is the final byte: a read one byte short would leave Z malformed
    // and not found.
    std::string record(32768 - 7, '#');
    record[0] = '\n';
    record += "\nZ=\"42\"";
    ASSERT_EQ(record.size(), 32768u);
    store(record);
    EXPECT_STREQ(getsyscfg("Z"), "42");
}

TEST_F(getsyscfg_test, no_record_no_values) {
    // No device.
    EXPECT_EQ(getsyscfg("LCD"), nullptr);

    // An erased region.
    write_file("/dev/syscfg", std::string(36864, '\0'));
    EXPECT_EQ(getsyscfg("LCD"), nullptr);

    // A good record whose header digest no longer matches.
    store("LCD=\"1\"\n");
    // Shows that the record was readable, so the nullptr below comes from the changed digest byte
    // alone.
    ASSERT_STREQ(getsyscfg("LCD"), "1");
    std::string image = read_file("/dev/syscfg");
    image[4] ^= 1;
    write_file("/dev/syscfg", image);
    EXPECT_EQ(getsyscfg("LCD"), nullptr);

    // A valid header without a "syscfg" entry.
    std::string header(212, '\0');
    // The length is given because a string built from the bare literal would stop at the zero
    // byte.
    header.replace(0, 4, std::string("REG\0", 4));
    header.replace(20, 6, "hwinfo");
    // A 2 in the second-lowest byte of the capacity is 2 * 256 = 512.
    header[20 + 17] = 2; // capacity 512
    // The digest fills bytes 4 to 19 and covers the 192 entry bytes from 20 on. It has to be
    // computed after the entry is filled in; otherwise the lookup would fail on the digest and not
    // on the missing entry.
    MD5(header.data() + 20, 192, reinterpret_cast<std::uint8_t *>(header.data() + 4));
    write_file("/dev/syscfg", header + std::string(4096 - 212, '\0'));
    EXPECT_EQ(getsyscfg("LCD"), nullptr);
    EXPECT_EQ(getsyscfg(nullptr), nullptr);
}

TEST_F(getsyscfg_test, value_stays_until_the_next_call) {
    store("A=\"first\"\nB=\"second\"\n");
    const char *a = getsyscfg("A");
    ASSERT_NE(a, nullptr);
    // The copy is what the held pointer is compared with after the device has changed.
    std::string copy = a;
    // The device can change under a held value without touching it.
    write_file("/dev/syscfg", std::string(36864, '\0'));
    EXPECT_EQ(std::string(a), copy);
    // This call reads the erased device again instead of repeating the earlier value; the pointer
    // from the first call is not used after it.
    EXPECT_EQ(getsyscfg("A"), nullptr);
}

} // namespace
} // namespace pandel
