// The client library against the real server in this process: frames built
// by the library reach the server as the commands they name, and the
// packets the server sends come out of the reader whole.
#include "client/pandel_client.h"
#include "server/pandel.h"
#include "tests/server/server_fixture.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace pandel::testing {
namespace {

class client_server_test : public server_test {
  protected:
    void SetUp() override {
        // The build's pictures, so that the icon commands have something to draw.
        for (const auto &entry : std::filesystem::directory_iterator(PANDEL_TEST_ICON_DIR))
            std::filesystem::copy_file(
                entry.path(), real_path("/usr/etc/icon/" + entry.path().filename().string()));
        ASSERT_TRUE(start());
        fd = client_connect(socket_path);
        ASSERT_GE(fd, 0) << client_error();
        pump();
        ASSERT_NE(ctx()->active, nullptr);
    }
    void TearDown() override {
        if (fd >= 0)
            ::close(fd);
    }

    void send(int result, const std::string &frame) {
        ASSERT_EQ(result, 0) << client_error();
        ASSERT_EQ(client_send(fd, frame), 0) << client_error();
        pump();
    }
    // The next packet, or type 0 when none came.
    packet next() {
        packet p{0, ""};
        for (int i = 0; i < 200; ++i) {
            app_run_once(1);
            int r = client_read_packet(fd, reader, p, 0);
            if (r == 1)
                return p;
            if (r < 0)
                return packet{'!', client_error()};
        }
        return packet{0, ""};
    }
    std::string next_bytes() {
        packet p = next();
        return p.type ? packet_bytes(p) : "(nothing)";
    }
    void key(unsigned char code) {
        press(code);
        pump();
    }
    uiconn *conn() const { return ctx()->active; }

    int fd = -1;
    packet_reader reader;
    std::string f;
};

TEST_F(client_server_test, each_input_screen_kind_opens_its_mode_and_digits_come_back) {
    const std::pair<input_screen, int> kinds[] = {
        {input_screen::plain, UI_MODE_INPUT},
        {input_screen::masked, UI_MODE_MASKED_INPUT},
        {input_screen::full, UI_MODE_FULL_INPUT},
        {input_screen::full_masked, UI_MODE_FULL_MASKED_INPUT},
    };
    for (auto [kind, mode] : kinds) {
        send(frame_input(f, kind, "disp\n<MDial\n<i1\n"), f);
        EXPECT_EQ(conn()->mode, mode);
        EXPECT_STREQ(conn()->text.get(), "disp\n<MDial\n<i1\n");
        key(83); // '1'
        EXPECT_EQ(next_bytes(), "K00011");
        key(82); // '2'
        EXPECT_EQ(next_bytes(), "K00012");
        key(33); // '#' ends the field: the input, and no key packet for '#'
        EXPECT_EQ(next_bytes(), "I000212");
        EXPECT_EQ(next_bytes(), "(nothing)");
    }
}

TEST_F(client_server_test, text_screens_set_their_modes_and_keys_come_back_as_keys) {
    send(frame_text(f, "disp\n<MHello\n"), f);
    EXPECT_EQ(conn()->mode, UI_MODE_TEXT);
    EXPECT_STREQ(conn()->text.get(), "disp\n<MHello\n");
    send(frame_full_text(f, "disp\n<MWide\n"), f);
    EXPECT_EQ(conn()->mode, UI_MODE_FULL_TEXT);
    key(17);
    EXPECT_EQ(next_bytes(), "K0001S");
    key(17 | 0x80);
    EXPECT_EQ(next_bytes(), "K0001A");
}

TEST_F(client_server_test, menu_choice_follows_the_scroll_command) {
    send(frame_menu(f, "Title\nOne\nTwo\nThree"), f);
    EXPECT_EQ(conn()->mode, UI_MODE_MENU);
    key(17);
    EXPECT_EQ(next_bytes(), "C00011");
    send(frame_scroll(f, 2), f);
    key(17);
    EXPECT_EQ(next_bytes(), "C00013");
    send(frame_scroll(f, 5), f); // past the end: the selection stays on the last line
    key(17);
    EXPECT_EQ(next_bytes(), "C00013");
}

TEST_F(client_server_test, alphabet_method_cycles_letters_and_give_input_sends_them) {
    send(frame_input(f, input_screen::plain, "disp\n<MName\n<i1\n"), f);
    send(frame_input_method(f, input_method::alphabet), f);
    EXPECT_EQ(conn()->input_method, INPUT_ALPHABET);
    key(82);
    EXPECT_EQ(next_bytes(), "K00012");
    key(82); // second tap of '2': 'a', still pending
    EXPECT_EQ(next_bytes(), "K00012");
    // 'G' commits the pending letter first.
    send(frame_give_input(f), f);
    EXPECT_EQ(next_bytes(), "I0001a");
    send(frame_input_method(f, input_method::dtmf), f);
    EXPECT_EQ(conn()->input_method, INPUT_DTMF);
}

TEST_F(client_server_test, input_value_and_take_input_fill_the_input_that_give_input_sends) {
    send(frame_input(f, input_screen::plain, "disp\n<MCode\n<i1\n<S4711"), f);
    send(frame_input_value(f, "0800"), f);
    EXPECT_STREQ(conn()->shown_input.get(), "0800");
    EXPECT_EQ(conn()->input_len, 4);
    send(frame_give_input(f), f);
    EXPECT_EQ(next_bytes(), "I00040800");
    // The last four characters of the screen text.
    send(frame_take_input(f, 4), f);
    EXPECT_EQ(conn()->input_len, 4);
    send(frame_give_input(f), f);
    EXPECT_EQ(next_bytes(), "I00044711");
}

TEST_F(client_server_test, display_power_and_icons_reach_the_panel) {
    devs->clear_events();
    send(frame_display_power(f, display_power::off), f);
    auto glcd = devs->events_of("/dev/glcd");
    ASSERT_GE(glcd.size(), 2u);
    const device_event &last = glcd.back();
    EXPECT_EQ(last.request, 2u);
    ASSERT_EQ(last.bytes.size(), 4u);
    EXPECT_EQ(last.bytes[0], 0);

    // Every status-icon command writes the frame; the mute icon changes the
    // top-right 16 x 16 square (frame rows 0..15, columns 144..159).
    std::vector<std::uint8_t> before = devs->last_frame();
    int frames = devs->frames_written();
    send(frame_status_icon(f, status_icon::mute, 1), f);
    EXPECT_EQ(devs->frames_written(), frames + 1);
    std::vector<std::uint8_t> after = devs->last_frame();
    ASSERT_EQ(after.size(), 61440u);
    bool mute_square_changed = false, elsewhere_changed = false;
    for (int row = 0; row < 128; ++row)
        for (int x = 0; x < 160; ++x)
            for (int c = 0; c < 3; ++c) {
                const auto at =
                    static_cast<std::size_t>(row) * 480 + static_cast<std::size_t>(x * 3 + c);
                if (before[at] == after[at])
                    continue;
                (row < 16 && x >= 144 ? mute_square_changed : elsewhere_changed) = true;
            }
    EXPECT_TRUE(mute_square_changed);
    EXPECT_FALSE(elsewhere_changed);

    // The wallpaper goes into the frame buffer only, without a write.
    frames = devs->frames_written();
    send(frame_wallpaper(f), f);
    EXPECT_EQ(devs->frames_written(), frames);
}

TEST_F(client_server_test, a_closed_server_is_reported_as_closed) {
    pandel_shutdown();
    packet p;
    EXPECT_EQ(client_read_packet(fd, reader, p, 1000), -1);
    EXPECT_NE(std::string(client_error()).find("closed the connection"), std::string::npos);
}

} // namespace
} // namespace pandel::testing
