/*
 * Checks start-up, the volume box, the title bar and the screen refresh by running them on virtual
 * devices and comparing the result with pixels worked out from formulas. Tests write BMP pictures
 * whose colours depend on position, run nb_windows_init, fill the shadow frame with untouched_byte
 * and then call one drawing step, so a pixel that step did not draw is recognisable. Drawing lands
 * in the shared shadow frame of display_record(), while the recorded device events tell whether a
 * frame also reached the panel. Where a test runs several cases with fresh windows,
 * nb_window_reset comes before each new start.
 */
#include "server/screen.h"
#include "tests/display/furniture_fixture.h"

#include <cerrno>
#include <regex>

namespace pandel::testing {
namespace {

// The test title picture: every position its own colour, none of them black.
std::int32_t title_colour(int c, int r) {
    // The panel keeps the top six bits of each channel, so column 5, row 2 gives red 5, green 16,
    // blue 128 and frame bytes 1, 4, 32. Blue is always 32 there, so black ink can never match the
    // picture.
    return c << 16 | (8 * r) << 8 | 0x80;
}

// The start-up picture: the fixture's root colours, row 0 at the top.
std::int32_t startup_colour(int c, int r) {
    // Picture rows count down from the top while root_colour takes y counted up from the bottom,
    // so row 0 is y 127.
    return root_colour(c, 127 - r);
}

// Fixture for tests that begin at start-up. Writing the pictures is separate from start() so that
// a test can also run with no picture files.
class start_up_test : public furniture_test {
  protected:
    // Call this before start(): initialisation reads startup.bmp. title.bmp is read only when the
    // title is drawn.
    void write_pictures() {
        write_file("/usr/etc/icon/startup.bmp", picture_file(160, 128, startup_colour).bytes());
        write_file("/usr/etc/icon/title.bmp", picture_file(160, 18, title_colour).bytes());
    }
    // Start-up as the server does it, then a frame buffer that shows what
    // the step under test draws.
    void start() {
        // Initialisation comes first because it sends requests, writes a frame and may log.
        // Clearing before it would leave those traces among the results of the step under test.
        nb_windows_init();
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        devs->clear_events();
        logs.clear();
    }
};

TEST_F(start_up_test, opens_the_panel_creates_the_furniture_and_shows_the_start_up_picture) {
    write_pictures();
    nb_windows_init();

    // The fixture opened the panel once and then cleared the events, so events[0] is the open made
    // by nb_windows_init, and oled_fd must now hold that call's result.
    const auto events = devs->events_of("/dev/glcd");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, device_event::OPEN);
    EXPECT_EQ(events[0].value, static_cast<std::uintptr_t>(O_RDWR));
    EXPECT_EQ(display_record().oled_fd, events[0].result);
    // The first request has its two ranges in the other order from a frame sync (0,127,0,159
    // against 0,159,0,127), so glcd_requests leaves it and its "8 0" unfolded. Only the later
    // group becomes "sync".
    EXPECT_EQ(glcd(), (std::vector<std::string>{"161 0,127,0,159", "8 0", "sync"}));

    const nb_window_state &f = nb_windows();
    // Positions are screen positions even for windows with a parent: mute and pending start at row
    // 112, inside the title's rows 110..127, and pending ends at column 143 where mute begins at
    // 144. The vol box is centred across the panel, (160 - 72) / 2 = 44.
    const struct {
        const char *what;
        const window *w;
        int x, y, width, height;
        std::int32_t bg, fg;
        const window *parent;
        int own_pixels;
    } table[] = {
        {"root", display_record().root, 0, 0, 160, 128, -1, -1, nullptr, 0},
        {"title", f.title_window, 0, 110, 160, 18, -1, 0x000000, nullptr, 1},
        {"mute", f.mute_window, 144, 112, 16, 16, -1, -1, f.title_window, 0},
        {"vol", f.vol_window, 44, 48, 72, 18, 0x654321, -1, display_record().root, 0},
        {"pending", f.pending_window, 128, 112, 16, 16, -1, -1, f.title_window, 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        // Stops the test before a missing window is dereferenced below.
        ASSERT_NE(row.w, nullptr);
        EXPECT_EQ(row.w->x, row.x);
        EXPECT_EQ(row.w->y, row.y);
        EXPECT_EQ(row.w->width, row.width);
        EXPECT_EQ(row.w->height, row.height);
        EXPECT_EQ(row.w->bg, row.bg);
        EXPECT_EQ(row.w->fg, row.fg);
        EXPECT_EQ(row.w->parent, row.parent);
        EXPECT_EQ(row.w->own_pixels, row.own_pixels);
    }
    EXPECT_EQ(f.show_vol_state, -1);
    EXPECT_EQ(display_record().title_drawer, &pandel_load_title);
    // Only the start-up picture is loaded; the vol box keeps its fill.
    EXPECT_EQ(f.title_window->pixels[0], -1);
    EXPECT_EQ(f.vol_window->pixels[72 * 18 - 1], 0x654321);

    // The frame on the panel is the start-up picture, and root keeps it.
    const auto &frame = devs->last_frame();
    // Guards the indexing below: the last byte read is 127 * 480 + 3 * 159 + 2 = 61439.
    ASSERT_EQ(frame.size(), shadow_fb_size);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) {
            const std::uint8_t *p = frame.data() + fb_offset(x, y);
            ASSERT_EQ((rgb{p[0], p[1], p[2]}), panel_colour(root_colour(x, y)))
                << "(" << x << ", " << y << ")";
            // Window pixels keep the whole colour word with the top row first, so this also
            // catches low bits that the six-bit frame bytes cannot show.
            ASSERT_EQ(display_record().root->pixels[(127 - y) * 160 + x], root_colour(x, y));
        }
}

// A missing picture is logged once and is not fatal: one frame is still written, and root keeps
// the -1 fill it was created with.
TEST_F(start_up_test, without_a_start_up_picture_the_frame_is_still_written) {
    nb_windows_init();
    EXPECT_EQ(logs_containing("open /usr/etc/icon/startup.bmp failed!").size(), 1u);
    EXPECT_EQ(devs->frames_written(), 1);
    ASSERT_NE(display_record().root, nullptr);
    EXPECT_EQ(display_record().root->pixels[0], -1);
}

TEST_F(start_up_test, a_panel_that_cannot_be_opened_ends_the_process_silently) {
    // The fixture's own open has already succeeded, so only the one made by nb_windows_init fails.
    // EXPECT_EXIT runs it in a child process, and the pattern requires empty standard error.
    devs->fail_open("/dev/glcd", ENOENT);
    EXPECT_EXIT(nb_windows_init(), ::testing::ExitedWithCode(1), "^$");
}

TEST_F(start_up_test, a_rejected_request_8_is_reported_and_start_up_goes_on) {
    // The failing request still appears in the event list, after request 161, and set_oled_default
    // returns 0 all the same.
    devs->fail_request("/dev/glcd", 8, EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(set_oled_default(display_record().oled_fd), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ioctl Input/output error\n");
    EXPECT_EQ(glcd(), (std::vector<std::string>{"161 0,127,0,159", "8 0"}));
}

TEST_F(start_up_test, volume_bars_stand_in_the_box_red_up_to_the_level) {
    start();
    const int frames = devs->frames_written();
    // Levels 9 and 255 lie beyond the five bars and must turn all of them red, like 5. Level 0
    // leaves them all green.
    const std::uint8_t levels[] = {0, 3, 5, 9, 255};
    for (std::uint8_t level : levels) {
        SCOPED_TRACE("level " + std::to_string(level));
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        show_vol_icon(level);
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 160; ++x) {
                // Outside the box, columns 44..115 and rows 48..65, nothing may be drawn.
                rgb want = untouched;
                if (x >= 44 && x <= 115 && y >= 48 && y <= 65) {
                    want = panel_colour(0x654321);
                    // Bar i (1..5) at x = 46 + 14 (i - 1), 12 wide, rows 49..64.
                    const int i = (x - 46) / 14 + 1;
                    // Bars repeat every 14 columns and remainders 12 and 13 are the gap. Column 75
                    // gives 29 / 14 + 1 = bar 3 with remainder 1, inside it; column 72 has
                    // remainder 12 and shows the box fill. The test x >= 46 is needed because -2 /
                    // 14 truncates to 0 and would count as bar 1.
                    const bool in_bar =
                        x >= 46 && (x - 46) % 14 < 12 && i <= 5 && y >= 49 && y <= 64;
                    if (in_bar)
                        want = panel_colour(i <= level ? 0xFF0000 : 0x00FF00);
                }
                ASSERT_EQ(fb_at(x, y), want) << "(" << x << ", " << y << ")";
            }
    }
    // show_vol_icon changes only the shadow frame; sending it to the panel is left to the refresh.
    EXPECT_EQ(devs->frames_written(), frames);
}

// Each case gives the expected cells and the column where they start: "Extension 100" is 13 cells
// of 8, so (160 - 104) / 2 = 28. With 63 cells the start is -172, and both ends of the line fall
// off the panel.
TEST_F(start_up_test, the_title_shows_the_extension_centred_in_the_8x16_font) {
    const std::string long_number = "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    const struct {
        const char *what;
        std::string syscfg; // "": no settings record at all
        std::string cells;  // the drawn line, "" for none
        int x0;
    } cases[] = {
        {"100", "SIP_LOCAL_PHONE_NUM=\"100\"\n", "Extension 100", 28},
        {"empty value", "SIP_LOCAL_PHONE_NUM=\"\"\n", "", 0},
        {"no such setting", "LCD=\"1\"\n", "", 0},
        {"no settings record", "", "", 0},
        // 10 + 53 characters fill the 63 that the line holds.
        {"53 characters", "SIP_LOCAL_PHONE_NUM=\"" + long_number.substr(0, 53) + "\"\n",
         "Extension " + long_number.substr(0, 53), (160 - 63 * 8) / 2},
        // Longer numbers are cut to the same 63 characters.
        {"60 characters", "SIP_LOCAL_PHONE_NUM=\"" + long_number + "\"\n",
         ("Extension " + long_number).substr(0, 63), (160 - 63 * 8) / 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Windows, settings and the record file outlive a loop pass, so all three are cleared.
        // Otherwise the case without a record would still find the previous one.
        nb_window_reset();
        settings_reset();
        std::remove(real_path("/dev/syscfg").c_str());
        if (!c.syscfg.empty())
            set_syscfg(c.syscfg);
        write_pictures();
        start();
        const int frames = devs->frames_written();

        pandel_load_title();
        const font_desc &font = font_sun_8x16;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 160; ++x) {
                rgb want = untouched;
                if (y >= 110) {
                    want = panel_colour(title_colour(x, 127 - y));
                    // One 16-row line in 18 rows: margin 0, rows 112..127.
                    const int cell = x - c.x0 >= 0 ? (x - c.x0) / font.width : -1;
                    // Left of the line cell is set to -1, because -1 / 8 truncates to 0 and would
                    // put column 27 into cell 0 when x0 is 28. With x0 = -172, column 0 is column
                    // 4 of cell 21. An empty cells string lets no cell through, leaving the bare
                    // picture.
                    if (y >= 112 && cell >= 0 && cell < static_cast<int>(c.cells.size()) &&
                        glyph_ink(font, static_cast<unsigned char>(c.cells[cell]), 127 - y,
                                  (x - c.x0) % font.width))
                        want = panel_colour(0);
                }
                ASSERT_EQ(fb_at(x, y), want) << "(" << x << ", " << y << ")";
            }
        // The title window keeps the bare picture for later clears.
        EXPECT_EQ(nb_windows().title_window->pixels[0], title_colour(0, 0));
        EXPECT_EQ(devs->frames_written(), frames);
    }
}

// full is 1 for a mode whose screen takes all 128 rows, and 0 where the title bar keeps the top
// 18.
struct refresh_case {
    int mode;
    int full;
};

class refresh_test : public start_up_test {
  protected:
    // Afterwards root holds root_colour at every position, whatever the picture loader put there,
    // and the shadow frame and event list are fresh.
    void start_with_test_root() {
        write_pictures();
        start();
        for (int r = 0; r < 128; ++r)
            for (int c = 0; c < 160; ++c)
                display_record().root->pixels[r * 160 + c] = root_colour(c, 127 - r);
    }

    // One large-font line "Hello": x0 = (160 - 5 * 12) / 2 = 50; in 110 rows
    // margin (110 - 22) / 3 = 29, top row 80; in 128 rows margin 35, top 92.
    void expect_hello_screen(int full) {
        const int top = full ? 92 : 80;
        const std::string cells = "Hello";
        const font_desc &font = font_sun_12x22;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 160; ++x) {
                rgb want = panel_colour(root_colour(x, y));
                // The title bar is tested first and exists only when full is 0; in full modes
                // those rows show root. Text occupies rows top - 21 to top, so column 75 on row
                // top is cell 2, glyph row 0, column 1.
                if (!full && y >= 110) {
                    want = panel_colour(title_colour(x, 127 - y));
                } else if (x >= 50 && x < 110 && y <= top && y > top - 22) {
                    const int cell = (x - 50) / 12;
                    if (glyph_ink(font, static_cast<unsigned char>(cells[cell]), top - y,
                                  (x - 50) % 12))
                        want = panel_colour(0);
                }
                // A failed ASSERT leaves only this helper, so the calling test carries on with its
                // remaining checks and modes.
                ASSERT_EQ(fb_at(x, y), want) << "(" << x << ", " << y << ")";
            }
    }
};

TEST_F(refresh_test, full_screen_modes_draw_over_the_title_bar) {
    const refresh_case cases[] = {
        {UI_MODE_TEXT, 0},
        {UI_MODE_INPUT, 0},
        {UI_MODE_MASKED_INPUT, 0},
        {UI_MODE_FULL_INPUT, 1},
        {UI_MODE_FULL_MASKED_INPUT, 1},
        {UI_MODE_FULL_TEXT, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        nb_window_reset();
        start_with_test_root();
        test_connection client(c.mode, "disp\n<MHello\n");

        ::testing::internal::CaptureStderr();
        pandel_update_screen(&client.ctx);
        const std::string err = ::testing::internal::GetCapturedStderr();

        expect_hello_screen(c.full);
        // regex_match must cover the whole output, so any extra line on standard error fails the
        // test. The digits between the colons may vary.
        EXPECT_TRUE(std::regex_match(err, std::regex("nb_window:oled_refresh:[0-9]+: sync fb\n")))
            << err;
        // One refresh sends exactly one frame and no other request, and that frame equals the
        // shadow frame.
        EXPECT_EQ(glcd(), std::vector<std::string>{"sync"});
        EXPECT_TRUE(std::equal(display_record().shadow_fb,
                               display_record().shadow_fb + shadow_fb_size,
                               devs->last_frame().begin()));
    }
}

TEST_F(refresh_test, the_volume_bar_is_drawn_while_the_level_is_not_negative) {
    start_with_test_root();
    test_connection client(UI_MODE_FULL_TEXT, "disp\n<MHello\n");
    const struct {
        int state;
        bool drawn;
    } cases[] = {{-1, false}, {3, true}, {0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("show_vol_state " + std::to_string(c.state));
        nb_windows().show_vol_state = c.state;
        // Wipes the box drawn by the previous case, so the pixels read below come from this
        // refresh.
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        ::testing::internal::CaptureStderr();
        oled_refresh(&client.ctx);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string sync_line = "nb_window:oled_refresh:[0-9]+: sync fb\n";
        // The volume line must come before the sync line when the box is drawn and be absent at
        // level -1. Level 0 still draws the box.
        EXPECT_TRUE(std::regex_match(
            err, std::regex((c.drawn ? "oled_refresh\\(\\): show vol icon\n" : "") + sync_line)))
            << err;
        // The box's corner, the third bar and the fourth.
        if (c.drawn) {
            // Bar 3 starts at column 46 + 28 = 74 and bar 4 at 46 + 42 = 88. Bar 4 is green in
            // both drawn cases, as 4 exceeds 3 and 0. The text covers rows 71..92, clear of the
            // box.
            EXPECT_EQ(fb_at(44, 48), panel_colour(0x654321));
            EXPECT_EQ(fb_at(74, 49), panel_colour(c.state >= 3 ? 0xFF0000 : 0x00FF00));
            EXPECT_EQ(fb_at(88, 64), panel_colour(0x00FF00));
        } else {
            for (int x : {44, 74, 88})
                EXPECT_EQ(fb_at(x, 49), panel_colour(root_colour(x, 49)));
        }
    }
}

TEST_F(refresh_test, the_typed_input_goes_into_the_marked_line) {
    start_with_test_root();
    // "PIN" and the input "42", both 12 x 22: margin (110 - 44) / 3 = 22.
    test_connection client(UI_MODE_INPUT, "disp\n<MPIN\n<i1\n", "42");
    oled_refresh(&client.ctx);
    // Three cells of 12 start at (160 - 36) / 2 = 62, two at 68. The first line's top row is 109 -
    // 22 = 87, and the second follows directly at 87 - 22 = 65.
    expect_line(font_sun_12x22, "PIN", 62, 87, panel_colour(0), root_paper);
    expect_line(font_sun_12x22, "42", 68, 65, panel_colour(0), root_paper);
}

TEST_F(refresh_test, the_title_of_a_text_screen_shows_the_extension) {
    set_syscfg("SIP_LOCAL_PHONE_NUM=\"100\"\n");
    start_with_test_root();
    test_connection client(UI_MODE_TEXT, "disp\n<MHello\n");
    oled_refresh(&client.ctx);
    // Clear pixels of the glyphs must show the title picture, not root, since the title bar covers
    // root here.
    expect_line(font_sun_8x16, "Extension 100", 28, 127, panel_colour(0),
                [](int x, int y) { return panel_colour(title_colour(x, 127 - y)); });
}

// What a refresh shows comes from the pictures and the setting as they are
// at that refresh: a title picture, wallpaper or extension changed between
// two refreshes shows at the second, and changing them back brings the
// first frame back byte for byte.
TEST_F(refresh_test, pictures_and_the_extension_changed_between_refreshes_show_at_the_next) {
    set_syscfg("SIP_LOCAL_PHONE_NUM=\"100\"\n");
    start_with_test_root();
    test_connection client(UI_MODE_TEXT, "disp\n<MHello\n");
    oled_refresh(&client.ctx);
    // A copy is needed because later refreshes overwrite the shadow frame.
    const std::vector<std::uint8_t> first(display_record().shadow_fb,
                                          display_record().shadow_fb + shadow_fb_size);

    // Both pictures differ from what they replace at every position, even in six bits: blue is 16
    // here against 32 in title_colour, and 9 in the wallpaper against at most 6 in root_colour.
    // All channels stay below 256, so none spills into its neighbour.
    auto other_title = [](int c, int r) { return (159 - c) << 16 | (8 * r) << 8 | 0x40; };
    auto wallpaper = [](int c, int r) { return (r * 2) << 16 | (c + 40) << 8 | 0x24; };
    write_file("/usr/etc/icon/title.bmp", picture_file(160, 18, other_title).bytes());
    write_file("/usr/etc/icon/wallpaper.bmp", picture_file(160, 128, wallpaper).bytes());
    // As the wallpaper command loads it.
    ASSERT_TRUE(load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root));
    // Neither settings_reset nor a title load is called here: the refresh itself has to pick up
    // the new number and the new title.bmp.
    set_syscfg("SIP_LOCAL_PHONE_NUM=\"2000\"\n");
    oled_refresh(&client.ctx);

    // "Extension 2000", 14 cells of 8: x0 = (160 - 112) / 2 = 24.
    expect_line(font_sun_8x16, "Extension 2000", 24, 127, panel_colour(0),
                [&](int x, int y) { return panel_colour(other_title(x, 127 - y)); });
    // "Hello" in 12 x 22 covers x 50..109, y 59..80; the rest of the disp
    // area is the new wallpaper.
    for (int y = 0; y < 110; ++y)
        for (int x = 0; x < 160; ++x) {
            if (x >= 50 && x < 110 && y >= 59 && y <= 80)
                continue;
            ASSERT_EQ(fb_at(x, y), panel_colour(wallpaper(x, 127 - y)))
                << "(" << x << ", " << y << ")";
        }

    write_file("/usr/etc/icon/title.bmp", picture_file(160, 18, title_colour).bytes());
    write_file("/usr/etc/icon/startup.bmp", picture_file(160, 128, startup_colour).bytes());
    // Root still holds the wallpaper and has to be reloaded. startup_colour yields the same words
    // that start_with_test_root stored, which is what makes an exact match with the first frame
    // possible.
    ASSERT_TRUE(load_image_to_window("/usr/etc/icon/startup.bmp", display_record().root));
    set_syscfg("SIP_LOCAL_PHONE_NUM=\"100\"\n");
    oled_refresh(&client.ctx);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), display_record().shadow_fb));
}

} // namespace
} // namespace pandel::testing
