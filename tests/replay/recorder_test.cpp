/*
 * Checks how a recorded session becomes a replay script, in three layers: command_line turns one
 * frame into a script line, round_to_timers evens out measured times, and script_recorder joins
 * both over a stream of events. Events are added in the order they happened, and script() then
 * returns the whole text. The recorder's constructor argument selects a real clock, whose times
 * are rounded, or a virtual one, whose times are kept exactly.
 */
#include "tools/replay/recorder.h"

#include "client/pandel_client.h"

#include <gtest/gtest.h>

namespace pandel::replay {
namespace {

using kind = session_event::kind;

TEST(recorder, every_frame_a_client_library_builds_comes_back_as_its_own_line) {
    struct row {
        std::string frame;
        const char *line;
    };
    std::string f;
    // Every frame is built into the same string f, so the lambda returns a copy; the next builder
    // call would otherwise change the rows already made.
    auto built = [&](int result) {
        EXPECT_EQ(result, 0);
        return f;
    };
    // The escapes are doubled in the expected lines because the script holds them as visible text.
    // The last four rows must fall back to a raw send line: "060" would lose its leading zero as
    // take-input 60, and the T payload needs an explicit length because it contains a null byte.
    const row rows[] = {
        {built(frame_text(f, "disp\n<MHello \"you\"\\\n")),
         "text \"disp\\n<MHello \\\"you\\\"\\\\\\n\""},
        {built(frame_full_text(f, "disp\n<Mx\n")), "full-text \"disp\\n<Mx\\n\""},
        {built(frame_menu(f, "Menu\n<RA\tB")), "menu \"Menu\\n<RA\\tB\""},
        {built(frame_input(f, input_screen::masked, "disp\n<i1\n")),
         "masked-input \"disp\\n<i1\\n\""},
        {built(frame_input(f, input_screen::full_masked, "")), "full-masked-input \"\""},
        {built(frame_input_value(f, "\x7f#")), "value \"\\x7f#\""},
        {built(frame_input_method(f, input_method::alphabet)), "method alphabet"},
        {built(frame_input_method(f, input_method::dtmf)), "method dtmf"},
        {built(frame_take_input(f, 59)), "take-input 59"},
        {built(frame_give_input(f)), "give-input"},
        {built(frame_scroll(f, 300)), "scroll 300"},
        {built(frame_status_icon(f, status_icon::mute, 1)), "mute on"},
        {built(frame_status_icon(f, status_icon::pending_call, 0)), "pending off"},
        {built(frame_status_icon(f, status_icon::volume, 127)), "volume 127"},
        {built(frame_status_icon(f, status_icon::volume, -1)), "volume off"},
        {built(frame_wallpaper(f)), "wallpaper"},
        {built(frame_display_power(f, display_power::unlock)), "display unlock"},
        // Frames the library does not build go out as they came.
        {built(build_frame(f, 'S', "alphabet")), "send S \"alphabet\""},
        {built(build_frame(f, 'T', std::string("a\0b", 3))), "send T \"a\\x00b\""},
        {built(build_frame(f, 'B', "\x09\x01")), "send B \"\\t\\x01\""},
        {built(build_frame(f, 'L', "060")), "send L \"060\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        // A frame starts with the command byte and four length digits, so the payload begins at
        // index 5. A shorter string has to stop the test before substr(5) is reached.
        ASSERT_GE(r.frame.size(), 5u);
        EXPECT_EQ(command_line(static_cast<unsigned char>(r.frame[0]), r.frame.substr(5)), r.line);
    }
}

TEST(recorder, real_times_after_a_key_move_to_the_start_of_their_span_between_timers) {
    struct row {
        std::int64_t measured, rounded;
    };
    // Below one second the result is the nearest 100 ms but at most 900, so 999 does not reach the
    // 1000 ms step. From there on it is the largest of 1000, 1500, 10000, 11000, 30000 and 60000
    // that has been reached: 29990 gives 11000, and an hour gives 60000.
    const row rows[] = {
        {0, 0},         {49, 0},          {51, 100},      {949, 900},     {999, 900},
        {1000, 1000},   {1499, 1000},     {1502, 1500},   {9999, 1500},   {10000, 10000},
        {10999, 10000}, {11000, 11000},   {29990, 11000}, {30004, 30000}, {59999, 30000},
        {60001, 60000}, {3600000, 60000},
    };
    for (const row &r : rows)
        EXPECT_EQ(round_to_timers(r.measured), r.rounded) << r.measured;
}

// For a key event, code is the key number, with 0x80 added on release. A command's payload leaves
// out the five header bytes, while a packet's payload is the whole packet.
session_event ev(kind what, std::int64_t time, int client = 0, unsigned char code = 0,
                 std::string payload = "", int boot = 1) {
    session_event e;
    e.what = what;
    e.time_ms = time;
    e.client = client;
    e.code = code;
    e.payload = std::move(payload);
    e.boot = boot;
    return e;
}

// Returns the script without the lines that start with #, so the tests do not depend on its header
// comments. Remarks behind a command stay, as in "press 82  # 2". Each line has to end in a
// newline, because the next one starts just after it.
std::string body(const script_recorder &r) {
    std::string s = r.script();
    std::string out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = s.find('\n', at);
        std::string line = s.substr(at, nl - at);
        if (line.empty() || line[0] != '#')
            out += line + "\n";
        at = nl + 1;
    }
    return out;
}

TEST(recorder, a_real_clock_session_becomes_a_script_on_rounded_timers) {
    script_recorder r(true);
    // The demo phone is connected; client 2 is pandelctl sending a text
    // between the keys. Times are the server's clock as it ran.
    for (const session_event &e : {
             // Client 3 is the first to appear in the recording, so the script calls it client 1.
             ev(kind::connected, 5000, 3),
             ev(kind::command, 5003, 3, 'T', "disp\n<MIdle\n"),
             ev(kind::key, 7000, 0, 82),
             ev(kind::packet, 7001, 3, 'K', "K00012"),
             ev(kind::key, 7130, 0, 82 | 0x80),
             ev(kind::mark, 7400, 0, 0, "dial.png"),
             ev(kind::key, 8131, 0, 82), // 1001 ms after the release: committed
             ev(kind::packet, 8132, 3, 'K', "K00012"),
             ev(kind::key, 8190, 0, 82 | 0x80),
             ev(kind::display, 38195, 0, 0, "dimmed"),
             ev(kind::display, 68192, 0, 0, "off"),
             ev(kind::closed, 70000, 3),
         })
        r.add(e);
    // Times are rounded from the last press or release, not from the previous event, and the part
    // already advanced is subtracted. The display goes off 60002 ms after the last release, which
    // gives 60000, less the 30000 spent until it dimmed. The gap between those two events alone is
    // 29997 ms and would round to 11000. The close at 61810 ms still rounds to 60000, so no
    // advance comes before disconnect.
    EXPECT_EQ(body(r), "client 1\n"
                       "connect\n"
                       "text \"disp\\n<MIdle\\n\"\n"
                       "advance 1500\n"
                       "press 82  # 2\n"
                       "expect K00012\n"
                       "advance 100\n"
                       "release 82  # 2\n"
                       "advance 300\n"
                       "expect-frame dial.png\n"
                       "advance 700\n"
                       "press 82  # 2\n"
                       "expect K00012\n"
                       "advance 100\n"
                       "release 82  # 2\n"
                       "advance 30000\n"
                       "expect-display dimmed\n"
                       "advance 30000\n"
                       "expect-display off\n"
                       "disconnect\n");
}

TEST(recorder, a_virtual_clock_session_keeps_its_times_and_follows_a_reboot) {
    // With false the times are taken as they are: the 5 ms between connecting and sending the text
    // is written out, where rounding would drop it.
    script_recorder r(false);
    for (const session_event &e : {
             ev(kind::command, 100, 1, 'T', "disp\n<Ma\n"),
             ev(kind::key, 100, 0, 81),
             ev(kind::packet, 100, 1, 'K', "K00013"),
             ev(kind::key, 11100, 0, 81 | 0x80),
             ev(kind::boot, 0, 0, 0, "", 2),
             ev(kind::connected, 40, 1, 0, "", 2),
             ev(kind::command, 45, 1, 'T', "disp\n<Mb c\n", 2),
             ev(kind::packet, 1045, 1, 'I', "I0003a b", 2),
         })
        r.add(e);
    // The reboot starts the clock again at 0, and the 40 ms before the new connection is not
    // written. That connection has number 1 again but is a different client, so it becomes client
    // 2. A packet with a space in it is quoted so that it stays one argument.
    EXPECT_EQ(body(r), "client 1\n"
                       "text \"disp\\n<Ma\\n\"\n"
                       "press 81  # 3\n"
                       "expect K00013\n"
                       "advance 11000\n"
                       "release 81  # 3\n"
                       "wait-reboot\n"
                       "client 2\n"
                       "connect\n"
                       "advance 5\n"
                       "text \"disp\\n<Mb c\\n\"\n"
                       "advance 1000\n"
                       "expect \"I0003a b\"\n");
}

TEST(recorder, a_reboot_before_anything_was_recorded_is_where_the_recording_starts) {
    // Record, then Power cycle: the script starts with the new server and
    // does not wait for a reboot that its replay never causes.
    script_recorder r(true);
    // Both boots come before any client event. The 2 ms between connecting and the wallpaper
    // command round to 0, so no advance is expected either.
    for (const session_event &e : {
             ev(kind::boot, 41000, 0, 0, "", 1),
             ev(kind::boot, 0, 0, 0, "", 2),
             ev(kind::connected, 310, 1, 0, "", 2),
             ev(kind::command, 312, 1, 'W', "", 2),
         })
        r.add(e);
    EXPECT_EQ(body(r), "client 1\n"
                       "connect\n"
                       "wallpaper\n");
}

} // namespace
} // namespace pandel::replay
