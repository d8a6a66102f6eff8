/*
 * Checks how windows are created, filled, shown and cleared on the 160 by 128 panel, and how the
 * finished frame reaches the device. Drawing goes from a window's pixel array or the wallpaper
 * into the shared shadow_fb, which the tests read back through fb_at and compare with a marker
 * left in unwritten pixels. Windows count y upwards from the bottom, while the frame and the pixel
 * arrays start with the top row, so many expected values turn rows over. The sync_fb tests then
 * look at the requests and writes recorded for /dev/glcd, including those made to fail or to take
 * only part of the frame.
 */
#include "tests/display/display_fixture.h"

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

namespace pandel::testing {
namespace {

using window_test = display_test;

using position = std::pair<int, int>;

// Every pixel outside `written` still holds the untouched marker.
void expect_only_written(const std::set<position> &written) {
    // An ASSERT in a void helper returns from the helper alone: the first stray pixel is reported,
    // the remaining ones are not, and the calling test carries on.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x)
            if (!written.count({x, y})) {
                ASSERT_EQ(fb_at(x, y), untouched) << "(" << x << ", " << y << ") was written";
            }
}

// Each channel loses its two lowest bits. For 0x654321 the bytes 101, 67 and 33 become 25, 16 and
// 8, while 0x030303 becomes black. Negative words are not special to show_window: -1 has all bits
// set and comes out white, and so does 0xFFFFFFFE, whose blue byte 0xFE still gives 63.
TEST_F(window_test, colour_words_become_the_top_six_bits_of_each_channel) {
    const struct {
        std::int32_t colour;
        rgb bytes;
    } cases[] = {
        {0xFC0000, {63, 0, 0}},  {0x030303, {0, 0, 0}},
        {-1, {63, 63, 63}},      {0xFFFFFF, {63, 63, 63}},
        {0x654321, {25, 16, 8}}, {0x00FF00, {0, 63, 0}},
        {0x000004, {0, 0, 1}},   {static_cast<std::int32_t>(0xFFFFFFFE), {63, 63, 63}},
    };
    for (const auto &c : cases) {
        window *w = create_window(5, 7, 1, 1, c.colour, 0, nullptr, "t", 0, 0);
        ASSERT_NE(w, nullptr);
        show_window(w);
        // The window can go before the check, because show_window has already copied the pixel
        // into the frame.
        destroy_window(w);
        // (5, 7): row 120 from the top, column 5.
        const std::uint8_t *p = display_record().shadow_fb + 480 * 120 + 15;
        // A row takes 480 bytes, 160 pixels of 3, and the bytes of a pixel lie in the order red,
        // green, blue.
        EXPECT_EQ((rgb{p[0], p[1], p[2]}), c.bytes) << std::hex << c.colour;
    }
}

// The position y = 127 is the first row of the frame and y = 0 the last. The pixel at (159, 0)
// therefore starts at 127 * 480 + 159 * 3 = 61437, with its blue byte at 61439, the last of the
// frame.
TEST_F(window_test, frame_holds_the_top_row_first) {
    window *top_left = create_window(0, 127, 1, 1, 0xFC0000, 0, nullptr, "t", 0, 0);
    window *bottom_right = create_window(159, 0, 1, 1, 0x0000FC, 0, nullptr, "t", 0, 0);
    show_window(top_left);
    show_window(bottom_right);
    destroy_window(top_left);
    destroy_window(bottom_right);
    EXPECT_EQ(display_record().shadow_fb[0], 63);
    EXPECT_EQ(display_record().shadow_fb[1], 0);
    EXPECT_EQ(display_record().shadow_fb[61437], 0);
    EXPECT_EQ(display_record().shadow_fb[61439], 63);
    expect_only_written({{0, 127}, {159, 0}});
}

// The end coordinates are inclusive: x_end is 10 + 30 - 1 = 39 and y_end is 20 + 40 - 1 = 59. The
// last argument becomes own_pixels, and the pixel array starts out filled with the background
// colour.
TEST_F(window_test, create_window_fills_the_record) {
    window *w = create_window(10, 20, 30, 40, 0x123456, 0x654321, nullptr, "vol", 0, 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->width, 30);
    EXPECT_EQ(w->height, 40);
    EXPECT_EQ(w->x, 10);
    EXPECT_EQ(w->x_end, 39);
    EXPECT_EQ(w->y, 20);
    EXPECT_EQ(w->y_end, 59);
    EXPECT_EQ(w->image_data, nullptr);
    EXPECT_STREQ(w->name, "vol");
    EXPECT_EQ(w->own_pixels, 1);
    for (int i = 0; i < 30 * 40; ++i)
        ASSERT_EQ(w->pixels[i], 0x123456);
    destroy_window(w);
    // Destroying a null window must do nothing, since a create_window that fails, as the one with
    // width -1 below does, returns null.
    destroy_window(nullptr);
    EXPECT_EQ(create_window(0, 0, -1, 5, 0, 0, nullptr, "t", 0, 0), nullptr);
}

// A colour is inherited only when three things hold: it is negative, a parent is given and the
// inherit argument is not zero (7 works as well as 1). If one is missing, the negative value stays
// in the record as it is.
TEST_F(window_test, negative_colours_are_inherited_from_a_given_parent) {
    window *parent = create_window(0, 0, 4, 4, 0x123456, 0x654321, nullptr, "p", 0, 0);
    const struct {
        std::int32_t bg, fg;
        bool with_parent;
        std::int32_t inherit;
        std::int32_t want_bg, want_fg;
    } cases[] = {
        {-1, -1, true, 1, 0x123456, 0x654321},
        {-1, -1, true, 0, -1, -1},
        {-1, -1, false, 1, -1, -1},
        {-2, -1, true, 1, 0x123456, 0x654321}, // every negative value, not only -1
        {-2, -7, false, 1, -2, -7},
        {0x000005, -1, true, 1, 0x000005, 0x654321}, // bg and fg independently
        {-1, 0xFFFFFF, true, 7, 0x123456, 0xFFFFFF},
    };
    for (const auto &c : cases) {
        // The third column decides whether the parent is passed at all, so the rows with false
        // show that asking to inherit without a parent is harmless.
        window *w = create_window(1, 1, 2, 2, c.bg, c.fg, c.with_parent ? parent : nullptr, "c",
                                  c.inherit, 0);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->bg, c.want_bg) << c.bg << " " << c.fg << " " << c.inherit;
        EXPECT_EQ(w->fg, c.want_fg) << c.bg << " " << c.fg << " " << c.inherit;
        // The fill uses the colour after inheritance, not the argument, so an inheriting window
        // starts out in its parent's background.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(w->pixels[i], c.want_bg);
        destroy_window(w);
    }
    // A copy made at creation: the parent's later colours do not reach it.
    window *child = create_window(1, 1, 2, 2, -1, -1, parent, "c", 1, 0);
    // Changing the parent after the child exists tells a copied colour from one looked up through
    // the parent.
    parent->bg = 0;
    EXPECT_EQ(child->bg, 0x123456);
    destroy_window(child);
    destroy_window(parent);
}

// The first byte of each three is the lowest byte of the colour word, so 1, 2, 3 becomes 0x030201.
// Rows keep their order: the first row of image_data fills the first row of pixels, with no
// turning over.
TEST_F(window_test, bm2sync_reads_blue_green_red_with_the_first_row_on_top) {
    const std::uint8_t pair[] = {1, 2, 3, 4, 5, 6};
    window *w = create_window(0, 0, 2, 1, 0, 0, nullptr, "t", 0, 0);
    // image_data points at an array on the stack, so the test relies on destroy_window leaving
    // that memory alone.
    w->image_data = pair;
    bm2sync(w);
    EXPECT_EQ(w->pixels[0], 0x030201);
    EXPECT_EQ(w->pixels[1], 0x060504);
    destroy_window(w);

    const std::uint8_t square[] = {0x10, 0x20, 0x30, 0x11, 0x21, 0x31,
                                   0x12, 0x22, 0x32, 0x13, 0x23, 0x33};
    // Two rows of two pixels show the row order, which the single row above cannot.
    w = create_window(0, 0, 2, 2, 0, 0, nullptr, "t", 0, 0);
    w->image_data = square;
    bm2sync(w);
    EXPECT_EQ(w->pixels[0], 0x302010);
    EXPECT_EQ(w->pixels[1], 0x312111);
    EXPECT_EQ(w->pixels[2], 0x322212);
    EXPECT_EQ(w->pixels[3], 0x332313);
    destroy_window(w);
    // bm2sync does not draw.
    expect_only_written({});
}

// A window whose pixel at array row r, column c shows r mod 64 in red and
// c mod 64 in green.
window *numbered_window(int x, int y, int width, int height) {
    // The shifts put r and c into the top six bits of red and green. Larger values do no harm: row
    // 139 overflows above the red byte and shows as 139 - 128 = 11, and columns up to 255 spill
    // only into the two lowest red bits, which the panel drops. The constant blue of 1 tells the
    // pixel at row 0, column 0 from black. The caller has to destroy the window.
    window *w = create_window(x, y, width, height, 0, 0, nullptr, "t", 0, 0);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            w->pixels[r * width + c] = (r << 18) | (c << 10) | (1 << 2);
    return w;
}

// Rows lie one after the other in the frame, so without clipping, column 160 of one row would land
// in column 0 of the next. The cases cross each edge in turn, and the last one crosses all four at
// once.
TEST_F(window_test, show_window_drops_pixels_off_the_panel_without_wrapping) {
    const struct {
        int x, y, width, height;
    } cases[] = {
        {150, 10, 16, 2},  // 10 columns shown, 6 skipped per row
        {160, 10, 16, 2},  // nothing
        {200, 10, 16, 2},  // nothing
        {-3, 40, 6, 2},    // left of x = 0
        {20, -2, 3, 4},    // below y = 0
        {20, 125, 3, 5},   // above y = 127
        {-5, -5, 170, 140} // larger than the panel on every side
    };
    for (const auto &c : cases) {
        // The marker is put back for each case, as pixels drawn by the case before would otherwise
        // count as stray writes.
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        window *w = numbered_window(c.x, c.y, c.width, c.height);
        show_window(w);
        destroy_window(w);
        std::set<position> written;
        // Array row 0 belongs at the highest y of the window. For the window at y = 125 with
        // height 5, y_end is 129, so rows 0 and 1 are dropped and row 2 lands on y = 127.
        const int y_end = c.y + c.height - 1;
        for (int r = 0; r < c.height; ++r)
            for (int col = 0; col < c.width; ++col) {
                const int x = c.x + col, y = y_end - r;
                if (x < 0 || x > 159 || y < 0 || y > 127)
                    continue;
                written.insert({x, y});
                ASSERT_EQ(fb_at(x, y), (rgb{r % 64, col % 64, 1})) << c.x << "," << c.y;
            }
        expect_only_written(written);
        if (c.x == 150) {
            // Ten visible columns in two rows. The fixed number guards the test against a mistake
            // in its own clipping above.
            EXPECT_EQ(written.size(), 20u);
        }
        if (c.x >= 160) {
            EXPECT_TRUE(written.empty());
        }
    }
}

// Four windows cover the sources clear_window can paint from: the window's own pixel array when
// own_pixels is set, the wallpaper when the background is -1, and the plain background colour
// otherwise, which includes -2.
TEST_F(window_test, clear_window_repaints_from_the_backdrop) {
    make_root();
    // A title-like picture window and a transparent icon slot on it.
    window *title = numbered_window(0, 110, 160, 18);
    // The flag is set after creation because numbered_window passes 0 for it. Without it the title
    // would be cleared to its background, not to its numbered pixels.
    title->own_pixels = 1;
    // The inherit argument is 0, so the background stays -1 although a parent is given. With
    // inheritance the slot would take the title's colour and no longer be transparent.
    window *icon = create_window(144, 112, 16, 16, -1, -1, title, "mute", 0, 0);
    window *opaque = create_window(30, 5, 4, 3, 0x00FF00, 0, nullptr, "t", 0, 0);
    window *no_parent_minus_two = create_window(40, 5, 2, 2, -2, 0, nullptr, "t", 1, 0);
    // Pixel arrays that clear_window must not show.
    for (window *w : {icon, opaque, no_parent_minus_two})
        std::fill_n(w->pixels.get(), w->width * w->height, 0xFF0000);

    // The title has to come first: the icon covers x 144 to 159 and y 112 to 127 inside it, and a
    // later repaint of the title would cover the icon again.
    clear_window(title);
    clear_window(icon);
    clear_window(opaque);
    clear_window(no_parent_minus_two);

    std::set<position> written;
    // The expected picture is worked out for the whole panel. The icon's area is tested before the
    // title's, because it lies within it and the first match wins.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) {
            rgb want;
            if (x >= 144 && y >= 112)
                want = panel_colour(root_colour(x, y)); // the wallpaper, not the title
            else if (y >= 110)
                want = {127 - y, x % 64, 1}; // array row 0 at the title's top
            else if (x >= 30 && x < 34 && y >= 5 && y < 8)
                want = {0, 63, 0};
            else if (x >= 40 && x < 42 && y >= 5 && y < 7)
                want = {63, 63, 63}; // -2 is a colour word, not transparent
            else
                continue;
            written.insert({x, y});
            ASSERT_EQ(fb_at(x, y), want) << "(" << x << ", " << y << ")";
        }
    expect_only_written(written);
    // Clearing changes the frame only; the red put into the icon's array is still there
    // afterwards.
    EXPECT_EQ(icon->pixels[0], 0xFF0000);
    for (window *w : {title, icon, opaque, no_parent_minus_two})
        destroy_window(w);
}

TEST_F(window_test, clear_window_of_an_own_pixels_window_matches_its_array) {
    window *w = numbered_window(50, 60, 5, 4);
    w->own_pixels = 1;
    clear_window(w);
    std::set<position> written;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 5; ++c) {
            // The top row of a window at y = 60 with height 4 is y = 63, so array row r is found
            // at 63 - r.
            written.insert({50 + c, 63 - r});
            EXPECT_EQ(fb_at(50 + c, 63 - r), (rgb{r, c, 1}));
        }
    expect_only_written(written);
    destroy_window(w);
}

// A transparent window hangs over the left, right, bottom and top edge in turn. At x = -4, for
// example, only its last four columns are visible, x 0 to 3, and they must show the wallpaper of
// their panel position, not of their place in the window.
TEST_F(window_test, clear_window_stays_on_the_panel) {
    make_root();
    for (const auto &[x, y] : std::vector<position>{{-4, 10}, {155, 10}, {10, -3}, {10, 125}}) {
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        window *w = create_window(x, y, 8, 6, -1, 0, nullptr, "t", 0, 0);
        clear_window(w);
        destroy_window(w);
        std::set<position> written;
        for (int yy = y; yy < y + 6; ++yy)
            for (int xx = x; xx < x + 8; ++xx)
                if (xx >= 0 && xx < 160 && yy >= 0 && yy < 128) {
                    written.insert({xx, yy});
                    ASSERT_EQ(fb_at(xx, yy), root_paper(xx, yy));
                }
        expect_only_written(written);
    }
}

struct request {
    device_event::kind_t kind;
    unsigned long number;
    std::vector<std::uint8_t> bytes;
    std::uintptr_t value;
    std::size_t length;
};

// Lays out 32-bit words lowest byte first, the form in which the recorder keeps request arguments:
// 159 becomes 159, 0, 0, 0. The cast to unsigned keeps the shift of a negative value to plain bit
// moves.
std::vector<std::uint8_t> words(std::initializer_list<std::int32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::int32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return out;
}

TEST_F(window_test, sync_fb_sends_three_requests_then_the_whole_frame) {
    // The first and the last byte get values of their own, so a frame sent short or from a wrong
    // start does not pass the comparison at the end.
    display_record().shadow_fb[0] = 17;
    display_record().shadow_fb[61439] = 42;
    ::testing::internal::CaptureStderr();
    sync_fb();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto events = devs->events_of("/dev/glcd");
    // An open or a close would be recorded too, so exactly four events means that sync_fb works on
    // a descriptor opened earlier and leaves it open.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, device_event::IOCTL);
    EXPECT_EQ(events[0].request, 161u);
    EXPECT_EQ(events[0].bytes, words({0, 159, 0, 127}));
    EXPECT_EQ(events[1].request, 8u);
    EXPECT_EQ(events[1].bytes, words({0}));
    EXPECT_EQ(events[2].request, 12u);
    // Request 12 takes its argument as a plain number, so it is found in value, whereas the two
    // requests before it pass a pointer whose target is kept in bytes.
    EXPECT_EQ(events[2].value, 1u);
    EXPECT_EQ(events[3].kind, device_event::WRITE);
    EXPECT_EQ(events[3].length, 61440u);
    EXPECT_EQ(devs->last_frame(), std::vector<std::uint8_t>(display_record().shadow_fb,
                                                            display_record().shadow_fb + 61440));
}

TEST_F(window_test, sync_fb_carries_on_past_each_failure) {
    const struct {
        unsigned long failing_request; // 0: the write fails
        const char *message;
    } cases[] = {
        {8, "ioctl Input/output error\n"},
        {12, "ioctl Input/output error\n"},
        {0, "write oled failed: Input/output error\n"},
    };
    for (const auto &c : cases) {
        // The events are checked by index, so those of the previous case have to be dropped first.
        devs->clear_events();
        if (c.failing_request != 0)
            devs->fail_request("/dev/glcd", c.failing_request, EIO);
        else
            devs->fail_write("/dev/glcd", EIO);
        ::testing::internal::CaptureStderr();
        sync_fb();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        const auto events = devs->events_of("/dev/glcd");
        // The failed call is recorded like the others. A failing request therefore neither ends
        // the sequence nor keeps the frame from being written.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].request, 161u);
        EXPECT_EQ(events[1].request, 8u);
        EXPECT_EQ(events[2].request, 12u);
        EXPECT_EQ(events[3].kind, device_event::WRITE);
        EXPECT_EQ(events[3].length, 61440u);
        // An errno of 0 takes an injected fault away again. All three are reset whichever was set,
        // since a fault left over would add a line to the next case's message.
        devs->fail_request("/dev/glcd", 8, 0);
        devs->fail_request("/dev/glcd", 12, 0);
        devs->fail_write("/dev/glcd", 0);
    }
    // The next sync sends the whole frame again.
    const int before = devs->frames_written();
    sync_fb();
    EXPECT_EQ(devs->frames_written(), before + 1);
}

// A driver that takes the frame in parts, or is cut by a signal: the rest
// follows until the whole frame is out; a failure part-way is one line and
// the frame is not counted as shown.
TEST_F(window_test, sync_fb_writes_the_frame_whole_however_the_driver_takes_it) {
    // The pattern repeats every 64 bytes, so a rest sent from the wrong place shows up after
    // uneven splits such as 1 or 30000 bytes.
    for (int i = 0; i < 61440; ++i)
        display_record().shadow_fb[i] = static_cast<std::uint8_t>(i % 64);
    const std::vector<std::uint8_t> frame(display_record().shadow_fb,
                                          display_record().shadow_fb + 61440);
    const struct {
        const char *what;
        // One entry for each write: a positive number is the count of bytes taken, a negative one
        // an errno, and 0 means nothing was taken. Once the entries run out, a write takes all it
        // is given, as the fourth write of the signal case shows.
        std::vector<long> script;
        // Each request is for exactly what is left. After 1 byte 61439 remain, and after 61438
        // more just 1. An interrupted write is repeated with the same count, but a result of 0
        // ends the frame, as trying again could go on for ever.
        std::vector<std::size_t> asked; // the byte count of each write
        const char *message;
        bool shown;
    } cases[] = {
        {"three parts", {20480, 20480, 20480}, {61440, 40960, 20480}, "", true},
        {"uneven parts", {1, 61438, 5}, {61440, 61439, 1}, "", true},
        {"a signal, then the rest",
         {-EINTR, 30000, -EINTR},
         {61440, 61440, 31440, 31440},
         "",
         true},
        {"an error part-way",
         {40000, -EIO},
         {61440, 21440},
         "write oled failed: Input/output error\n",
         false},
        {"a driver that takes nothing",
         {100, 0},
         {61440, 61340},
         "write oled failed: the panel took none of the 61340 bytes left\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        devs->clear_events();
        const int before = devs->frames_written();
        devs->script_writes("/dev/glcd", c.script);
        ::testing::internal::CaptureStderr();
        sync_fb();
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        std::vector<std::size_t> asked;
        // The three requests of each sync are recorded as well and are passed over here, so that
        // only the sizes of the writes are compared.
        for (const auto &ev : devs->events_of("/dev/glcd"))
            if (ev.kind == device_event::WRITE)
                asked.push_back(ev.length);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(devs->frames_written(), before + (c.shown ? 1 : 0));
        if (c.shown) {
            EXPECT_EQ(devs->last_frame(), frame);
        }
        // The next sync sends the whole frame again in one write.
        if (!c.shown) {
            devs->script_writes("/dev/glcd", {61440});
            sync_fb();
            devs->clear_events();
        }
    }
}

// The drawing steps use create_window's result unchecked; a window that
// could not be created is skipped.
TEST_F(window_test, a_missing_window_is_skipped) {
    const text_line lines[2] = {{3, 0, STYLE_PLAIN, small_font, "abc"}, {}};
    show_window(nullptr);
    clear_window(nullptr);
    bm2sync(nullptr);
    draw_lines(lines, nullptr);
    draw_lines_in_window(lines, nullptr);
    font2window('a', nullptr, nullptr, small_font);
    // Getting this far already shows that none of the calls followed the null window; the frame
    // must be untouched too.
    expect_only_written({});
}

TEST_F(window_test, display_reset_starts_from_a_black_frame_without_root) {
    // The record is made dirty first, so that the zeros and nulls expected below must come from
    // display_reset.
    make_root();
    display_record().notify_height = 15;
    display_record().line_disp[0].len = 3;
    display_reset();
    EXPECT_EQ(display_record().root, nullptr);
    EXPECT_EQ(display_record().oled_fd, -1);
    EXPECT_EQ(display_record().notify_height, 0);
    EXPECT_EQ(display_record().line_disp[0].len, 0);
    EXPECT_EQ(display_record().title_drawer, nullptr);
    for (std::uint8_t byte : display_record().shadow_fb)
        ASSERT_EQ(byte, 0);
}

} // namespace
} // namespace pandel::testing
