/*
 * Follows a bitmap file from its header to the panel. getImageInfo reads one header field,
 * getBMPdata fills a bmp_info and hands out a pixel buffer, and load_image_to_window brings a
 * picture into a window's pixels and the frame buffer. The tests write files under one path, often
 * with a header field or the length changed, and look at results, log lines, standard output and
 * pixels. That path, the logs and the shadow frame buffer are shared, so the loops reset what they
 * look at before each case.
 */
#include "tests/display/furniture_fixture.h"

#include <fcntl.h>

#include <climits>
#include <cstdlib>

namespace pandel::testing {
namespace {

using bmp_test = furniture_test;

constexpr const char *picture_path = "/usr/etc/icon/test.bmp";

// The colour words of a picture in the form the window keeps them.
std::int32_t test_colour(int c, int r) {
    // Column, row and their sum each get a byte of their own, so swapped axes, a shifted pixel or
    // a wrong byte order show up: column 1 of row 2 is 0x112233.
    return (0x10 + c) << 16 | (0x20 + r) << 8 | (0x30 + c + r);
}

TEST_F(bmp_test, header_fields_are_little_endian_and_a_set_top_bit_is_negative) {
    const std::string bytes({'\x01', '\x02', '\x03', '\x04', '\xff', '\xff', '\xff', '\x7f', '\x00',
                             '\x00', '\x00', '\x80', '\x05', '\x06'});
    write_file(picture_path, bytes);
    int fd = dev_open(picture_path, O_RDONLY);
    ASSERT_GE(fd, 0);
    // At offset 1 the bytes 02 03 04 ff give 0xFF040302, negative as an int. The file has 14
    // bytes, so a read of four at offset 12 finds only two. A short read gives -1, but so would a
    // field of four 0xff bytes; the log line tells them apart.
    const struct {
        int offset;
        int expected;
        bool short_read;
    } cases[] = {
        {0, 0x04030201, false},
        {4, 0x7FFFFFFF, false},
        {8, INT_MIN, false},
        {1, static_cast<int>(0xFF040302), false}, // an offset need not be aligned
        {12, -1, true},                           // two bytes left
        {14, -1, true},                           // at the end
    };
    for (const auto &c : cases) {
        logs.clear();
        // The offsets jump back from 8 to 1, so each call must find its place from the start of
        // the file and not go on from the last read.
        EXPECT_EQ(getImageInfo(fd, c.offset, 4), c.expected) << "offset " << c.offset;
        const auto errors = logs_containing("SYS ERROR: ");
        EXPECT_EQ(errors.size(), c.short_read ? 1u : 0u) << "offset " << c.offset;
        for (const auto &e : errors) {
            EXPECT_EQ(e.level, 1);
            EXPECT_EQ(e.function, "getImageInfo");
            EXPECT_EQ(e.file, "bmp");
        }
    }
    dev_close(fd);
}

TEST_F(bmp_test, every_rejected_file_hands_out_no_pixel_bytes) {
    // A well-formed 4 x 4 picture with one edit, so that a rejection comes from that edit alone.
    auto with = [](const std::function<void(bmp_file &)> &edit) {
        bmp_file f = picture_file(4, 4, test_colour);
        edit(f);
        return f.bytes();
    };
    const std::string good = with([](bmp_file &) {});
    // In a bitmap file the data offset lies at bytes 10 to 13 and the colour count at 46 to 49, so
    // files of 12 and 48 bytes each end in the middle of a field. File size less data offset gives
    // the pixel bytes: 54 - 54 = 0 and 20 - 54 = -34 are both out of range. A bad data offset is
    // reported on standard output without a getBMPdata log line, hence level 0 in those rows.
    const struct {
        const char *what;
        bool present;
        std::string bytes;
        std::size_t short_reads; // "SYS ERROR" lines of getImageInfo
        int level;               // of getBMPdata's one line; 0: none
        const char *message;     //   how it starts
        const char *out;         // standard output
    } cases[] = {
        {"missing file", false, "", 0, 4,
         "open /usr/etc/icon/test.bmp failed! No such file or directory", ""},
        {"cut inside the data offset", true, good.substr(0, 12), 1, 0, "",
         "get image info failed!"},
        {"data offset with the top bit set", true,
         with([](bmp_file &f) { f.data_offset = 0x80000036; }), 0, 0, "", "get image info failed!"},
        {"negative width", true, with([](bmp_file &f) { f.width = 0xFFFFFFFC; }), 0, 4,
         "get image info failed!", ""},
        {"negative height", true, with([](bmp_file &f) { f.height = 0xFFFFFFFC; }), 0, 4,
         "get image info failed!", ""},
        {"negative file size", true, with([](bmp_file &f) { f.file_size = 0x80000000; }), 0, 4,
         "get image info failed!", ""},
        {"negative colour count", true, with([](bmp_file &f) { f.colours_used = 0xFFFFFFFF; }), 0,
         4, "get image info failed!", ""},
        {"cut inside the colour count", true, good.substr(0, 48), 1, 4, "get image info failed!",
         ""},
        {"file size equal to the data offset", true, with([](bmp_file &f) { f.file_size = 54; }), 0,
         4, "bitmap size out of range", ""},
        {"file size below the data offset", true, with([](bmp_file &f) { f.file_size = 20; }), 0, 4,
         "bitmap size out of range", ""},
        {"no pixel bytes after the header", true, good.substr(0, 54), 0, 1, "SYS ERROR: ", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by an earlier case would make the missing one look present.
        std::remove(real_path(picture_path).c_str());
        if (c.present)
            write_file(picture_path, c.bytes);
        logs.clear();
        devs->clear_events();
        bmp_info info{};
        info.pixel_bytes = reinterpret_cast<unsigned char *>(&info); // not to be trusted
        ::testing::internal::CaptureStdout();
        // On failure pixel_bytes must become null whatever it held before, here an address that
        // was never allocated. The pointer thus tells a caller whether there is a buffer to free.
        const int result = getBMPdata(&info, picture_path);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(info.pixel_bytes, nullptr);
        EXPECT_EQ(out, c.out);

        std::size_t short_reads = 0;
        std::vector<log_line> own;
        for (const auto &l : logs) {
            if (l.function == "getImageInfo")
                ++short_reads;
            if (l.function == "getBMPdata")
                own.push_back(l);
        }
        EXPECT_EQ(short_reads, c.short_reads);
        if (c.level == 0) {
            EXPECT_TRUE(own.empty());
        } else {
            ASSERT_EQ(own.size(), 1u);
            EXPECT_EQ(own[0].level, c.level);
            EXPECT_EQ(own[0].file, "bmp");
            // rfind from position 0 can match only at the start, so the rest of the message may
            // vary.
            EXPECT_EQ(own[0].message.rfind(c.message, 0), 0u) << own[0].message;
        }
        expect_all_closed(picture_path);
    }
}

TEST_F(bmp_test, values_are_stored_as_they_are_read) {
    // Width is read before height, file size and colour count after it.
    bmp_file f = picture_file(4, 4, test_colour);
    // 0xFFFFFFF0 reads as -16. The call stops there, with width and height already stored and
    // file_size still 1234: after -1 the record is partly new and partly old.
    f.height = 0xFFFFFFF0;
    write_file(picture_path, f.bytes());
    bmp_info info{};
    info.file_size = 1234;
    EXPECT_EQ(getBMPdata(&info, picture_path), -1);
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, -16);
    EXPECT_EQ(info.file_size, 1234);
}

TEST_F(bmp_test, a_short_pixel_area_is_padded_with_black_and_a_colour_table_skipped) {
    bmp_file f = picture_file(4, 4, test_colour);
    // 8 bytes of colour table before the pixels; the header claims all 48
    // pixel bytes but the file holds only the first 30.
    f.pixels = std::string(8, '\x77') + f.pixels.substr(0, 30);
    f.data_offset = 54 + 8;
    // 54 header bytes, 8 of colour table and 48 of pixels make 110. The size of the pixel area
    // follows from the header, 110 - 62 = 48, not from the 30 bytes stored.
    f.file_size = 54 + 8 + 48;
    f.colours_used = 2;
    write_file(picture_path, f.bytes());

    bmp_info info{};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(getBMPdata(&info, picture_path), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(info.width, 4);
    EXPECT_EQ(info.height, 4);
    EXPECT_EQ(info.file_size, 54 + 8 + 48);
    EXPECT_EQ(info.colours_used, 2);
    // pixel_count counts bytes, not pixels: 4 x 4 x 3 = 48.
    ASSERT_EQ(info.pixel_count, 48u);
    // The 8 table bytes are left out, and 48 - 30 = 18 zero bytes fill the end.
    const std::string expected = f.pixels.substr(8) + std::string(18, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.pixel_bytes), 48), expected);
    // After a result of 0 the buffer belongs to the caller, who releases it with free().
    std::free(info.pixel_bytes);
    expect_all_closed(picture_path);

    // Into a window: pixels 10-15 (the last 18 bytes) come out black.
    window *w = create_window(20, 30, 4, 4, 0x123456, 0, nullptr, "t", 0, 0);
    ASSERT_NE(w, nullptr);
    load_image_to_window(picture_path, w);
    for (int i = 0; i < 16; ++i) {
        // 30 bytes are ten whole pixels, so pixel 9 is the last one from the file. Panel rows
        // count upwards: the window covers y 30 to 33 and its first row is at 33. Pixel 9, column
        // 1 of row 2, is therefore at (21, 31).
        const std::int32_t want = i < 10 ? test_colour(i % 4, i / 4) : 0;
        EXPECT_EQ(w->pixels[i], want) << "pixel " << i;
        EXPECT_EQ(fb_at(20 + i % 4, 33 - i / 4), panel_colour(want)) << "pixel " << i;
    }
    destroy_window(w);
}

TEST_F(bmp_test, the_first_stored_row_becomes_the_top_row) {
    write_file(picture_path, picture_file(3, 2, test_colour).bytes());
    window *w = create_window(10, 20, 3, 2, -1, 0, nullptr, "t", 0, 0);
    ASSERT_NE(w, nullptr);
    load_image_to_window(picture_path, w);
    // Once loaded, the picture is in w->pixels; the window holds on to no image buffer.
    EXPECT_EQ(w->image_data, nullptr);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(w->pixels[r * 3 + c], test_colour(c, r));
            // The window starts at y 20 and is 2 high, so its top row is 21 and stored row r lands
            // at 21 - r.
            EXPECT_EQ(fb_at(10 + c, 21 - r), panel_colour(test_colour(c, r)));
        }
    // Only the window's rectangle was drawn.
    EXPECT_EQ(fb_at(9, 21), untouched);
    EXPECT_EQ(fb_at(13, 20), untouched);
    EXPECT_EQ(fb_at(10, 22), untouched);
    EXPECT_EQ(fb_at(10, 19), untouched);
    destroy_window(w);
    expect_all_closed(picture_path);
}

TEST_F(bmp_test, a_picture_that_cannot_fill_the_window_changes_nothing) {
    // The last two pictures have too few bytes for the window, which needs 4 x 4 x 3 = 48: the 2 x
    // 2 one has 12, the other 47. The window must then stay whole, not be filled in part.
    const struct {
        const char *what;
        bool present;
        std::string bytes;
    } cases[] = {
        {"missing file", false, ""},
        {"negative height", true,
         [] {
             bmp_file f = picture_file(4, 4, test_colour);
             f.height = 0xFFFFFFFC;
             return f.bytes();
         }()},
        {"size out of range", true,
         [] {
             bmp_file f = picture_file(4, 4, test_colour);
             f.file_size = 54;
             return f.bytes();
         }()},
        {"a 2 x 2 picture for a 4 x 4 window", true, picture_file(2, 2, test_colour).bytes()},
        {"47 of the 48 bytes the window needs", true,
         [] {
             bmp_file f = picture_file(4, 4, test_colour);
             f.pixels.pop_back();
             return f.bytes();
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(real_path(picture_path).c_str());
        if (c.present)
            write_file(picture_path, c.bytes);
        devs->clear_events();
        // Refilled before the window is created, so the check of all points below also shows that
        // create_window itself draws nothing.
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        window *w = create_window(20, 30, 4, 4, 0x123456, 0, nullptr, "t", 0, 0);
        ASSERT_NE(w, nullptr);
        load_image_to_window(picture_path, w);
        // The pixels still have the background colour given to create_window.
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(w->pixels[i], 0x123456) << "pixel " << i;
        EXPECT_EQ(w->image_data, nullptr);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(fb_at(x, y), untouched) << "(" << x << ", " << y << ")";
        destroy_window(w);
        expect_all_closed(picture_path);
    }
    // A window that was never created is skipped.
    write_file(picture_path, picture_file(4, 4, test_colour).bytes());
    // The file is a good one, so the null window is the only reason to skip it. No check follows:
    // coming back without a crash is the test.
    load_image_to_window(picture_path, nullptr);
}

} // namespace
} // namespace pandel::testing
