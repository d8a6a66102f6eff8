#include "display/nb_window.h"
#include "display/window.h"
#include "server/pandel.h"
#include "tests/display/furniture_fixture.h"
#include "tests/server/server_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace pandel {
namespace {

class command_test : public testing::server_test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(start());
        client = connect();
        conn = ctx()->active;
        ASSERT_NE(conn, nullptr);
    }
    // Sends a frame and runs the loop until it has been carried out.
    void run(char command, const std::string &payload) { run_on(*client, command, payload); }
    void run_on(testing::test_client &c, char command, const std::string &payload) {
        c.send_frame(command, payload);
        pump();
    }
    std::string input() const { return conn->input ? std::string(conn->input.get()) : "<none>"; }
    std::string shown() const {
        return conn->shown_input ? std::string(conn->shown_input.get()) : "<none>";
    }

    std::unique_ptr<testing::test_client> client;
    uiconn *conn = nullptr;
};

TEST_F(command_test, screen_commands_set_the_mode_and_keep_the_payload_as_text) {
    struct {
        char command;
        int mode;
        bool has_input;
    } cases[] = {
        {'I', UI_MODE_FULL_INPUT, true},
        {'i', UI_MODE_INPUT, true},
        {'P', UI_MODE_FULL_MASKED_INPUT, true},
        {'p', UI_MODE_MASKED_INPUT, true},
        {'T', UI_MODE_TEXT, false},
        {'w', UI_MODE_FULL_TEXT, false},
        {'M', UI_MODE_MENU, false},
    };
    const std::string text = "disp\n<MHello\n";
    for (const auto &c : cases) {
        int before = frames();
        run(c.command, text);
        EXPECT_EQ(conn->mode, c.mode) << c.command;
        ASSERT_NE(conn->text, nullptr);
        EXPECT_EQ(std::string(conn->text.get()), text);
        EXPECT_EQ(conn->text_size, text.size() + 128);
        EXPECT_EQ(conn->shown_input != nullptr, c.has_input) << c.command;
        if (c.has_input) {
            EXPECT_EQ(conn->shown_input_size, text.size() + 128);
            EXPECT_EQ(conn->input_method, INPUT_DTMF);
            EXPECT_EQ(conn->input_len, 0);
        }
        EXPECT_EQ(frames(), before + 1) << c.command; // the active sender's screen is drawn
    }
}

TEST_F(command_test, input_survives_text_and_menu_screens) {
    run('i', "disp\n<MNumber\n<i1\n");
    run('m', "555");
    run('T', "disp\n<MWait\n");
    EXPECT_EQ(conn->shown_input, nullptr);
    EXPECT_EQ(input(), "555");
    run('M', "Title\nOne\n");
    EXPECT_EQ(input(), "555");
}

TEST_F(command_test, an_unlisted_command_is_consumed_whole) {
    run('Q', "0123456789");
    run('S', "ALPHABET");
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
}

TEST_F(command_test, the_input_method_words_are_exact) {
    // Each word that must change nothing is tried in the method it must not
    // switch to, so that a loose match would show.
    struct {
        const char *word;
        int method;
    } cases[] = {
        {"alphabet", INPUT_DTMF},  {"ALPHABETS", INPUT_DTMF},    {"ALPHA", INPUT_DTMF},
        {"", INPUT_DTMF},          {"ALPHABET", INPUT_ALPHABET}, {"dtmf", INPUT_ALPHABET},
        {"DTMF ", INPUT_ALPHABET}, {"", INPUT_ALPHABET},         {"DTMF", INPUT_DTMF},
    };
    run('i', "disp\n<MName\n<i1\n");
    ASSERT_EQ(conn->input_method, INPUT_DTMF);
    for (const auto &c : cases) {
        run('S', c.word);
        EXPECT_EQ(conn->input_method, c.method) << c.word;
    }
    run('S', "ALPHABET");
    run('p', "disp\n<MPIN\n<i1\n");
    EXPECT_EQ(conn->input_method, INPUT_DTMF); // every input screen starts in digits
}

TEST_F(command_test, an_empty_text_screen_is_a_text_screen) {
    run('T', "");
    EXPECT_EQ(conn->mode, UI_MODE_TEXT);
    ASSERT_NE(conn->text, nullptr);
    EXPECT_EQ(conn->text[0], '\0');
}

TEST_F(command_test, take_input_copies_the_end_of_the_text) {
    const std::string tail59(59, '7');
    run('i', "disp\n<M" + tail59);
    struct {
        const char *count;
        std::string expected;
    } cases[] = {
        {"0", ""}, {"60", ""}, {"-3", ""}, {"0x3b", tail59}, {"3", "777"}, {"07", "7777777"},
    };
    for (const auto &c : cases) {
        std::memset(conn->input.get(), 0, INPUT_SIZE);
        conn->input_len = 0;
        run('L', c.count);
        EXPECT_EQ(input(), c.expected) << c.count;
        EXPECT_EQ(conn->input_len, c.expected.size()) << c.count;
    }
    // One more than the text has: nothing to take; all of it: the whole text.
    run('i', "ab");
    run('L', "3");
    EXPECT_EQ(input(), "");
    run('L', "2");
    EXPECT_EQ(input(), "ab");
    EXPECT_EQ(conn->input_len, 2);
}

TEST_F(command_test, take_input_from_an_inactive_sender_leaves_its_count) {
    run('i', "disp\n<M12345");
    auto other = connect();
    run('L', "3");
    EXPECT_EQ(input(), "345");
    EXPECT_EQ(conn->input_len, 0);
}

TEST_F(command_test, set_value_fills_both_copies_cut_to_fit) {
    run('m', "nothing to fill"); // no buffers yet: nothing happens, nothing breaks
    run('i', "x");
    const std::string long_value(300, 'v');
    run('m', long_value);
    EXPECT_EQ(input(), std::string(187, 'v'));
    EXPECT_EQ(shown(), std::string(128, 'v')); // "x" + 128 bytes, less the terminator
    EXPECT_EQ(conn->input_len, 187);
}

TEST_F(command_test, scrolling_counts_in_hexadecimal_and_a_negative_count_scrolls_nothing) {
    run('M', "Title\nOne\nTwo\nThree");
    EXPECT_EQ(conn->sel_pos, 6);
    int before = frames();
    run('t', "ffffffff");
    EXPECT_EQ(conn->sel_pos, 6);
    EXPECT_EQ(frames(), before + 1);
    run('t', "0x1");
    EXPECT_EQ(conn->sel_pos, 10);
    run('t', "7fffffff"); // stops once nothing moves any more
    EXPECT_EQ(conn->sel_pos, 14);
    EXPECT_EQ(conn->cursor, 78);
}

TEST_F(command_test, status_icons_and_volume) {
    ::testing::internal::CaptureStderr();
    int before = frames();
    run('B', std::string("\x03\xff", 2));
    run('B', "");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(nb_windows().show_vol_state, -1);
    EXPECT_NE(err.find("vol state=-1\n"), std::string::npos);
    EXPECT_NE(err.find("pandel:uiconn_process_cmd:"), std::string::npos);
    EXPECT_EQ(frames(), before + 2); // each one writes the frame, nothing else

    // The value is a signed byte: 128 and above read as negative.
    const struct {
        unsigned char value;
        int level;
    } volumes[] = {{0, 0}, {3, 3}, {127, 127}, {128, -128}, {200, -56}, {255, -1}};
    for (const auto &v : volumes) {
        ::testing::internal::CaptureStderr();
        run('B', std::string{'\x03', static_cast<char>(v.value)});
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(nb_windows().show_vol_state, v.level) << int(v.value);
        EXPECT_NE(err.find("vol state=" + std::to_string(v.level) + "\n"), std::string::npos)
            << int(v.value);
    }
}

// The mute and pending-call icons show their picture for the value 1 only;
// every other value, 0 as much as 2 or 255, clears the slot.
TEST_F(command_test, status_icons_show_for_the_value_one_only) {
    auto colour = [](std::int32_t c) { return [c](int, int) { return c; }; };
    write_file("/usr/etc/icon/mute.bmp", testing::picture_file(16, 16, colour(0xff0000)).bytes());
    write_file("/usr/etc/icon/call.bmp", testing::picture_file(16, 16, colour(0x00ff00)).bytes());
    const struct {
        char sub_code;
        int x; // the icon's left column on the title bar
        std::int32_t picture;
    } icons[] = {{'\x02', 144, 0xff0000}, {'\x04', 128, 0x00ff00}};
    for (const auto &icon : icons) {
        for (unsigned char value : {0, 1, 2, 255}) {
            SCOPED_TRACE(std::to_string(icon.sub_code) + " " + std::to_string(value));
            run('B', std::string{icon.sub_code, '\x01'}); // shown first, so a clear shows
            run('B', std::string{icon.sub_code, static_cast<char>(value)});
            const auto &frame = devs->last_frame();
            std::size_t shown = 0;
            for (int y = 112; y < 128; ++y) {
                for (int x = icon.x; x < icon.x + 16; ++x) {
                    std::size_t o = testing::fb_offset(x, y);
                    shown += testing::rgb{frame[o], frame[o + 1], frame[o + 2]} ==
                             testing::panel_colour(icon.picture);
                }
            }
            EXPECT_EQ(shown, value == 1 ? 256u : 0u);
        }
    }
}

TEST_F(command_test, give_back_sends_the_input_of_the_active_sender_only) {
    run('i', "disp\n<MNumber\n<i1\n");
    run('G', "");
    EXPECT_EQ(client->received(), ""); // empty input: nothing

    run('m', "42");
    auto other = connect();
    run('G', "");
    EXPECT_EQ(input(), "42"); // not active: unchanged
    EXPECT_EQ(conn->input_len, 2);
    EXPECT_EQ(conn->out_bytes, 0u);
    EXPECT_EQ(client->received(), ""); // and nothing reached its socket
    other.reset();
    pump();
    run('G', "ignored");
    EXPECT_EQ(receive(*client, 7), "I000242");
}

TEST_F(command_test, a_text_from_an_inactive_connection_shows_when_it_is_active_again) {
    auto b = connect();
    int before = frames();
    run('T', "disp\n<MBehind\n");
    EXPECT_EQ(frames(), before);
    EXPECT_EQ(std::string(conn->text.get()), "disp\n<MBehind\n");
    b.reset();
    pump();
    EXPECT_EQ(ctx()->active, conn);
    EXPECT_EQ(frames(), before + 1);
}

// A background program's screen command changes its own record only: the
// user goes on seeing (and typing into) the active client's screen.
TEST_F(command_test, a_screen_from_an_inactive_connection_is_not_drawn) {
    auto b = connect();
    const struct {
        char command;
        const char *text;
        int mode;
    } rows[] = {
        {'M', "Just a title", UI_MODE_MENU},
        {'M', "Title\nOne\nTwo", UI_MODE_MENU},
        {'i', "disp\n<MNumber\n<i1\n", UI_MODE_INPUT},
        {'I', "disp\n<MNumber\n<i1\n", UI_MODE_FULL_INPUT},
        {'p', "disp\n<MPIN\n<i1\n", UI_MODE_MASKED_INPUT},
        {'P', "disp\n<MPIN\n<i1\n", UI_MODE_FULL_MASKED_INPUT},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(1, row.command) + " " + row.text);
        int before = frames();
        run(row.command, row.text);
        EXPECT_EQ(conn->mode, row.mode);
        EXPECT_EQ(std::string(conn->text.get()), row.text);
        EXPECT_EQ(frames(), before);
    }
}

TEST_F(command_test, wallpaper_goes_under_the_title_bar_into_the_frame_buffer) {
    auto colour = [](std::int32_t c) { return [c](int, int) { return c; }; };
    write_file("/usr/etc/icon/wallpaper.bmp",
               testing::picture_file(160, 128, colour(0x204060)).bytes());
    write_file("/usr/etc/icon/title.bmp", testing::picture_file(160, 18, colour(0x808000)).bytes());
    int before = frames();
    run('W', "");
    EXPECT_EQ(frames(), before); // the panel shows it at the next frame
    run('B', "");
    ASSERT_EQ(frames(), before + 1);
    const auto &frame = devs->last_frame();
    auto at = [&frame](int x, int y) {
        std::size_t o = testing::fb_offset(x, y);
        return testing::rgb{frame[o], frame[o + 1], frame[o + 2]};
    };
    for (int x : {0, 80, 159}) {
        SCOPED_TRACE(x);
        EXPECT_EQ(at(x, 127), testing::panel_colour(0x808000)); // the title's top row
        EXPECT_EQ(at(x, 110), testing::panel_colour(0x808000)); // and its bottom row
        EXPECT_EQ(at(x, 109), testing::panel_colour(0x204060)); // the wallpaper below
        EXPECT_EQ(at(x, 0), testing::panel_colour(0x204060));
    }
}

TEST_F(command_test, display_power_words_are_case_insensitive) {
    run('o', "LOCK");
    EXPECT_EQ(oled_power().oled_lock, 1);
    run('o', "Unlock");
    EXPECT_EQ(oled_power().oled_lock, 0);
    run('o', "disoff");
    EXPECT_EQ(devs->events().back().request, 2u);
    run('o', "locked");
    EXPECT_EQ(oled_power().oled_lock, 0);
}

// "dison" wakes the panel the way a key does: full brightness, and the
// idle count starts again, so that it dims 30 s later.
TEST_F(command_test, dison_switches_the_panel_on_and_it_dims_30_s_later) {
    app_advance_clock(60000); // idle: dimmed, then off, and no timer running
    ASSERT_EQ(oled_power().oled_step, 0);
    ASSERT_FALSE(timer_running(oled_power().oled_timer));
    devs->clear_events();
    run('o', "DisOn");
    EXPECT_EQ(testing::glcd_requests(devs->events_of("/dev/glcd")),
              (std::vector<std::string>{"14 full", "sync", "14 full"}));
    EXPECT_EQ(oled_power().oled_step, 2);

    devs->clear_events();
    app_advance_clock(29999);
    EXPECT_EQ(testing::glcd_requests(devs->events_of("/dev/glcd")), std::vector<std::string>{});
    app_advance_clock(1);
    EXPECT_EQ(testing::glcd_requests(devs->events_of("/dev/glcd")),
              std::vector<std::string>{"14 dim"});
    EXPECT_EQ(oled_power().oled_step, 1);
}

TEST_F(command_test, a_frame_sent_one_byte_at_a_time_is_carried_out_once_whole) {
    std::string f = testing::frame('S', "ALPHABET");
    for (std::size_t i = 0; i + 1 < f.size(); ++i) {
        client->send(f.substr(i, 1));
        pump();
        EXPECT_EQ(conn->input_method, 0) << i;
    }
    client->send(f.substr(f.size() - 1));
    pump();
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
}

TEST_F(command_test, a_client_stopped_mid_frame_holds_only_itself) {
    client->send("T00");
    pump();
    auto other = connect();
    uiconn *other_conn = ctx()->active;
    run_on(*other, 'S', "ALPHABET");
    EXPECT_EQ(other_conn->input_method, INPUT_ALPHABET);
    // The rest arrives later and the stalled frame completes as sent.
    client->send("05Hello");
    pump();
    EXPECT_EQ(conn->mode, UI_MODE_TEXT);
    EXPECT_EQ(std::string(conn->text.get()), "Hello");
}

// A negative length names no payload: the five header bytes go and the
// next frame is read from the byte after them. Taken as a size, such a
// length would allocate a buffer of up to 127 bytes and read the frame
// behind it into that; the text below is longer than that.
TEST_F(command_test, a_frame_with_a_negative_length_is_dropped_after_its_header) {
    std::vector<std::string> fields = {"-000", "-0", "-", " -12", "-1ab", "\t-99"};
    for (int n = 1; n <= 999; ++n) {
        char field[8];
        std::snprintf(field, sizeof field, "-%03d", n);
        fields.emplace_back(field);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string field = (fields[i] + "    ").substr(0, 4);
        SCOPED_TRACE("\"" + field + "\"");
        const std::string text = "disp\n<M" + std::to_string(i) + std::string(200, '.');
        client->send("T" + field);
        pump();
        ASSERT_EQ(conn->mode, 0) << "carried out";
        ASSERT_EQ(conn->frame.stage, 0) << "waiting for a payload";
        run('w', text);
        ASSERT_EQ(conn->mode, UI_MODE_FULL_TEXT);
        ASSERT_EQ(std::string(conn->text.get()), text);
        conn->mode = 0;
    }
    EXPECT_TRUE(logs_containing("FAILED").empty());
    EXPECT_TRUE(logs_containing("SYS ERROR").empty());
}

TEST_F(command_test, the_length_field_reads_blanks_a_sign_and_digits) {
    const struct {
        const char *field;
        std::size_t length;
    } rows[] = {
        {"   7", 7},  {"0007", 7}, {"+007", 7}, {"7abc", 7},   {" +12", 12},
        {"0012", 12}, {"abcd", 0}, {"0000", 0}, {"\t\t 3", 3},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.field);
        const std::string payload = std::string("0123456789ab").substr(0, row.length);
        client->send(std::string("T") + row.field + payload);
        run('S', "DTMF"); // a frame behind it, read in step
        ASSERT_EQ(conn->mode, UI_MODE_TEXT);
        EXPECT_EQ(std::string(conn->text.get()), payload);
        EXPECT_EQ(conn->text_size, row.length + 128);
        EXPECT_EQ(conn->input_method, INPUT_DTMF);
        conn->mode = 0;
        conn->input_method = 0;
    }
}

TEST_F(command_test, one_frame_per_input_event) {
    client->send(testing::frame('S', "ALPHABET") + testing::frame('S', "DTMF"));
    app_run_once(0);
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    app_run_once(0);
    EXPECT_EQ(conn->input_method, INPUT_DTMF);
}

} // namespace
} // namespace pandel
