#include "server/keymap.h"

#include "server/pandel.h"
#include "tests/server/server_fixture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pandel {
namespace {

constexpr unsigned char fcn = 115;

// The screen text of an ordinary digit request: a prompt and the input
// marker on the disp line after it.
const std::string enter_number = "disp\n<MEnter number\n<i1\n";

class dispatch_test : public testing::server_test {
  protected:
    // Sends a frame and lets the server carry it out.
    void show(testing::test_client &client, char command, const std::string &payload) {
        client.send_frame(command, payload);
        pump();
    }

    // Presses the codes one after the other, each carried out before the next.
    void keys(const std::vector<unsigned char> &codes) {
        for (unsigned char code : codes) {
            press(code);
            pump();
        }
    }

    // Everything the client has been sent by now.
    std::string drain(testing::test_client &client) {
        pump();
        return client.received();
    }

    int count_ioctls(const std::string &path, unsigned long request,
                     const std::vector<std::uint8_t> &bytes) const {
        int n = 0;
        for (const auto &ev : devs->events_of(path))
            if (ev.kind == device_event::IOCTL && ev.request == request && ev.bytes == bytes)
                ++n;
        return n;
    }
};

// A dot-current record of the full brightness: 171, 74, 203 as three
// little-endian 32-bit integers.
const std::vector<std::uint8_t> full_dot_current = {171, 0, 0, 0, 74, 0, 0, 0, 203, 0, 0, 0};
// Line 7 on (state 15); the three padding bytes are never set.
std::vector<std::uint8_t> backlight_record(const device_event &ev) {
    return std::vector<std::uint8_t>(ev.bytes.begin(), ev.bytes.begin() + 5);
}

TEST_F(dispatch_test, every_key_class_in_every_mode_group) {
    struct {
        const char *what;
        char command; // 0: no screen yet (mode 0)
        std::string payload;
        std::vector<unsigned char> codes;
        std::string sent;
    } rows[] = {
        // Menu: 'S' reports the choice, everything else is a key packet.
        {"menu S", 'M', "Title\nOne\nTwo", {17}, "C00011"},
        {"menu Y", 'M', "Title\nOne\nTwo", {2}, "K0001Y"},
        {"menu z", 'M', "Title\nOne\nTwo", {fcn}, "K0001z"},
        {"menu R", 'M', "Title\nOne\nTwo", {fcn, 33}, "K0001zK0001R"},
        {"menu digit", 'M', "Title\nOne\nTwo", {83}, "K00011"},
        {"menu #", 'M', "Title\nOne\nTwo", {33}, "K0001#"},
        {"menu release of 18", 'M', "Title\nOne\nTwo", {146}, "K0001\xC1"},

        // Input, digit entry: the editor takes the key, then it is reported.
        {"input digit", 'i', enter_number, {83}, "K00011"},
        {"input # sends the field", 'i', enter_number, {83, 33}, "K00011I00011"},
        {"input # on an empty field", 'i', enter_number, {33}, "K0001#"},
        {"input S empty", 'i', enter_number, {17}, "K0001S"},
        {"input S with 12", 'i', enter_number, {83, 82, 17}, "K00011K00012I000212"},
        {"input Y empty", 'i', enter_number, {2}, "K0001Y"},
        {"input Y with 1", 'i', enter_number, {83, 2}, "K00011I00011"},
        {"input z", 'i', enter_number, {fcn}, "K0001z"},
        {"input R", 'i', enter_number, {fcn, 33}, "K0001zK0001R"},
        {"input second character", 'i', enter_number, {fcn, 67}, "K0001zK0001M"},
        {"input B", 'i', enter_number, {1}, "K0001B"},
        {"input delete, then S on the emptied field",
         'i',
         enter_number,
         {83, 18, 17},
         "K00011K0001CK0001S"},
        {"input release of 18", 'i', enter_number, {146}, "K0001\xC1"},
        {"masked input", 'p', enter_number, {83, 33}, "K00011I00011"},
        {"full input", 'I', enter_number, {83, 33}, "K00011I00011"},
        {"full masked input", 'P', enter_number, {83, 33}, "K00011I00011"},

        // Other: every key is a key packet.
        {"text S", 'T', "disp\n<MHello\n", {17}, "K0001S"},
        {"text digit", 'T', "disp\n<MHello\n", {83}, "K00011"},
        {"text Y", 'T', "disp\n<MHello\n", {2}, "K0001Y"},
        {"text #", 'T', "disp\n<MHello\n", {33}, "K0001#"},
        {"text z", 'T', "disp\n<MHello\n", {fcn}, "K0001z"},
        {"text R", 'T', "disp\n<MHello\n", {fcn, 33}, "K0001zK0001R"},
        {"full text S", 'w', "disp\n<MHello\n", {17}, "K0001S"},
        {"no screen yet S", 0, "", {17}, "K0001S"},
        {"no screen yet digit", 0, "", {83}, "K00011"},
        {"no screen yet release of 18", 0, "", {146}, "K0001\xC1"},
        // Codes without a character send nothing.
        {"unknown codes", 'i', enter_number, {0, 4, 20, 211, 131, 241}, ""},
    };
    ASSERT_TRUE(start());
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // The timers of the previous row run out; the map starts clean.
        app_advance_clock(5000);
        keymap_reset();
        auto client = connect();
        ASSERT_EQ(ctx()->primary, ctx()->active);
        if (row.command)
            show(*client, row.command, row.payload);
        keys(row.codes);
        EXPECT_EQ(drain(*client), row.sent);
        client->close_now();
        pump();
        ASSERT_EQ(ctx()->active, nullptr);
    }
}

TEST_F(dispatch_test, multi_tap_keys_report_their_digit_on_every_tap) {
    ASSERT_TRUE(start());
    auto client = connect();
    show(*client, 'i', enter_number);
    show(*client, 'S', "ALPHABET");
    keys({82, 82, 82});
    EXPECT_EQ(drain(*client), "K00012K00012K00012");
    EXPECT_STREQ(ctx()->active->shown_input.get(), "b");
    // '#' is a multi-tap key here: no field is sent, the key is reported.
    keys({33});
    EXPECT_EQ(drain(*client), "K0001#");
    keys({17});
    EXPECT_EQ(drain(*client), "I0002b#");
}

TEST_F(dispatch_test, finishing_an_input_refreshes_the_screen_a_menu_choice_does_not) {
    ASSERT_TRUE(start());
    auto client = connect();
    show(*client, 'i', enter_number);
    keys({83, 82});
    drain(*client);

    // Called directly, so that the display wake of the keypad callback does
    // not write a frame of its own.
    int frames = devs->frames_written();
    pandel_process_input(ctx(), 17);
    EXPECT_EQ(devs->frames_written(), frames + 1);
    EXPECT_EQ(drain(*client), "I000212");

    frames = devs->frames_written();
    pandel_process_input(ctx(), 17);
    EXPECT_EQ(devs->frames_written(), frames + 1);
    EXPECT_EQ(drain(*client), "K0001S");

    show(*client, 'M', "Title\nOne\nTwo");
    frames = devs->frames_written();
    pandel_process_input(ctx(), 17);
    EXPECT_EQ(devs->frames_written(), frames);
    EXPECT_EQ(drain(*client), "C00011");
}

TEST_F(dispatch_test, the_R_key_goes_to_primary_and_everything_else_to_active) {
    ASSERT_TRUE(start());
    auto a = connect();
    auto b = connect();
    ASSERT_NE(ctx()->primary, ctx()->active);
    show(*b, 'i', enter_number);
    keys({fcn, 33});
    app_advance_clock(1500); // the function key runs out
    keys({83, 17});
    EXPECT_EQ(drain(*a), "K0001R");
    EXPECT_EQ(drain(*b), "K0001zK00011I00011");
    EXPECT_FALSE(timer_running(ctx()->input_timer));

    // Without a primary (it has gone, and the active one came before) the R
    // key is sent nowhere.
    a->close_now();
    pump();
    ASSERT_EQ(ctx()->primary, nullptr);
    ASSERT_NE(ctx()->active, nullptr);
    keys({fcn, 33});
    app_advance_clock(1500);
    keys({83});
    EXPECT_EQ(drain(*b), "K0001zK00011");
}

TEST_F(dispatch_test, every_key_byte_is_printed_in_two_lower_case_hex_digits) {
    ASSERT_TRUE(start());
    ::testing::internal::CaptureStdout();
    keys({0x00, 0x09, 0x1a, 0x2b, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0xff});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "key event 0x00\nkey event 0x09\nkey event 0x1a\nkey event 0x2b\nkey event 0xbc\n"
              "key event 0xcd\nkey event 0xde\nkey event 0xef\nkey event 0xf0\nkey event 0xff\n");
}

TEST_F(dispatch_test, keys_wake_backlight_and_display_and_are_printed) {
    write_settings("LCD=\"1\"\n");
    ASSERT_TRUE(start());
    ASSERT_EQ(ctx()->lcd_backlight, 1);
    devs->clear_events();

    ::testing::internal::CaptureStdout();
    keys({83, 0});
    std::string out = ::testing::internal::GetCapturedStdout();
    // No client: read, printed and woken for, but not translated.
    EXPECT_EQ(out, "key event 0x53\nkey event 0x00\n");
    auto gpio = devs->events_of("/dev/gpio");
    int backlight_on = 0;
    for (const auto &ev : gpio)
        if (ev.kind == device_event::IOCTL && ev.request == 1 &&
            backlight_record(ev) == std::vector<std::uint8_t>{7, 0, 0, 0, 15})
            ++backlight_on;
    EXPECT_EQ(backlight_on, 2);
    // Each wake sets the full dot current twice around the frame it syncs.
    EXPECT_EQ(count_ioctls("/dev/glcd", 14, full_dot_current), 4);
    EXPECT_TRUE(timer_running(ctx()->backlight_timer));

    // Events without input still switch the backlight on, and nothing else.
    devs->clear_events();
    pandel_keypad_callback(ctx(), EVENT_ERR);
    EXPECT_EQ(devs->events_of("/dev/gpio").size(), 3u); // open, request, close
    EXPECT_EQ(count_ioctls("/dev/glcd", 14, full_dot_current), 0);
}

TEST_F(dispatch_test, a_failed_or_empty_read_is_dropped_before_the_wake) {
    ASSERT_TRUE(start());
    // The keypad gives way to descriptors that fail or give nothing.
    unregister_sock(ctx()->kbd_fd, ctx(), pandel_keypad_callback);
    dev_close(ctx()->kbd_fd);
    devs->clear_events();
    ctx()->kbd_fd = -1;
    ::testing::internal::CaptureStdout();
    pandel_keypad_callback(ctx(), EVENT_IN);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    auto failed = logs_containing("SYS ERROR: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 1);
    EXPECT_EQ(failed[0].function, "pandel_keypad_callback");
    EXPECT_EQ(failed[0].file, "pandel");
    EXPECT_EQ(failed[0].message, std::string("SYS ERROR: ") + std::strerror(EBADF));
    EXPECT_EQ(count_ioctls("/dev/glcd", 14, full_dot_current), 0);

    // A keypad that gives no byte: nothing happens.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ::close(p[1]);
    ctx()->kbd_fd = p[0];
    ::testing::internal::CaptureStdout();
    pandel_keypad_callback(ctx(), EVENT_IN);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count_ioctls("/dev/glcd", 14, full_dot_current), 0);
    // Either way the keypad is closed and opened again a second later.
    EXPECT_EQ(ctx()->kbd_fd, -1);
    app_advance_clock(1000);
    EXPECT_GE(ctx()->kbd_fd, 0);
}

TEST_F(dispatch_test, without_a_client_the_key_map_keeps_its_state) {
    ASSERT_TRUE(start());
    clock.set_time_of_day(100);
    keys({fcn, 3});
    EXPECT_EQ(keymap().fcn_pressed, 0);
    EXPECT_EQ(keymap().tv1.tv_sec, 0);
    EXPECT_EQ(keymap().hld_start, 0);
    EXPECT_FALSE(timer_running(ctx()->fcn_timer));

    auto client = connect();
    keys({fcn});
    ASSERT_EQ(keymap().fcn_pressed, 1);
    client->close_now();
    pump();
    // The function key survives the change of client, within its 1500 ms.
    keys({83});
    auto next = connect();
    keys({83});
    EXPECT_EQ(drain(*next), "K0001G");
}

// Holds of key 3 through the whole server: only a release whose press the
// map saw, more than 10 counter seconds earlier, erases the device.
class key3_dispatch_test : public dispatch_test {
  protected:
    key3_dispatch_test() {
        write_settings("UPTIME_COUNTER=\"5\"\nBOOT_CYCLE_COUNTER=\"6\"\n");
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            devs->add_flash(p, 8192);
    }

    bool erased() const { return !devs->events_of("/dev/fla5").empty(); }

    // The hold is measured on the monotonic clock.
    void at(std::int64_t seconds, std::vector<unsigned char> codes) {
        clock.set(seconds * 1000);
        ::testing::internal::CaptureStdout();
        keys(codes);
        printed += ::testing::internal::GetCapturedStdout();
    }

    std::string printed;
};

TEST_F(key3_dispatch_test, a_hold_seen_from_press_to_release_resets) {
    ASSERT_TRUE(start());
    auto client = connect();
    at(100, {3});
    at(111, {131});
    EXPECT_TRUE(erased());
    // The loop was held for the pause between the outcome and the reboot.
    EXPECT_EQ(clock.now - 111000, 4000);
    EXPECT_NE(printed.find("factory reset\n!!!!!!  reset system config !!!!!!!!!!!\n"),
              std::string::npos);
    // The key packet of the press went out before the reset; the release
    // has no character.
    EXPECT_EQ(drain(*client), "K0001h");
}

TEST_F(key3_dispatch_test, a_press_made_without_a_client_never_resets) {
    ASSERT_TRUE(start());
    // Pressed before any client was there, released long after one came.
    at(100, {3});
    auto client = connect();
    at(200, {131});
    EXPECT_FALSE(erased());
    EXPECT_NE(printed.find("time is not enough\n"), std::string::npos);

    // A press the map saw, released while no client is there: that hold is
    // over. A stray release much later, once a client is back, has no
    // press to measure from; measured from the one at 300 it would be a
    // hold of 402 seconds.
    at(300, {3});
    client->close_now();
    pump();
    at(320, {131});
    auto again = connect();
    at(702, {131});
    EXPECT_FALSE(erased());
    EXPECT_EQ(printed.find("factory reset"), std::string::npos);
}

// The typical request from start to end over the socket: an input screen,
// the digit 1, then '#'.
TEST_F(dispatch_test, a_digit_request_end_to_end) {
    ASSERT_TRUE(start());
    auto client = connect();
    ASSERT_EQ(enter_number.size(), 24u);
    client->send(testing::frame('i', enter_number));
    pump();
    ASSERT_EQ(ctx()->active->mode, UI_MODE_INPUT);
    ASSERT_EQ(ctx()->active->input_method, INPUT_DTMF);

    ::testing::internal::CaptureStdout();
    press(83);
    press(33);
    std::string got = receive(*client, 12);
    pump();
    got += client->received();
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(got, "K00011I00011");
    EXPECT_EQ(out, "key event 0x53\nkey event 0x21\n Filter the # in dial \n ");
    EXPECT_STREQ(ctx()->active->shown_input.get(), "1");
}

} // namespace
} // namespace pandel
