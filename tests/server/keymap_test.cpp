/*
 * Feeds raw key codes to keycode_nimbrel and checks the character it returns, the text it prints
 * and the state left in keymap(). That state lies outside the fixture, while the function-key
 * timer belongs to each test's ctx, so cases sharing a test begin with keymap_reset(). Time is
 * driven in two ways: advance() moves it on so that the timer can expire, and the key-3 tests set
 * the monotonic clock to absolute values before each press and release. Those tests run the
 * factory reset on test devices and judge it by the printed text and the recorded device events.
 */
#include "server/keymap.h"

#include "display/window.h"
#include "platform/device.h"
#include "system/registry.h"
#include "system/settings.h"
#include "tests/support/test_env.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pandel {
namespace {

constexpr unsigned char fcn = 115;
constexpr unsigned char key3 = 3;
constexpr unsigned char key3_release = 131;

class keymap_test : public testing::test_env {
  protected:
    keymap_test() {
        keymap_reset();
        // The timer hands &ctx to fcn_pressed_timeout when its 1500 ms run out. ctx is a member,
        // so it is already initialised when this constructor body runs.
        ctx.fcn_timer = create_timer(1500, &ctx, fcn_pressed_timeout);
    }
    ~keymap_test() override { keymap_reset(); }

    // The key's character and what the map printed on the way.
    unsigned char key(unsigned char raw, std::string *printed = nullptr) {
        ::testing::internal::CaptureStdout();
        unsigned char ch = keycode_nimbrel(&ctx, raw);
        std::string out = ::testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        return ch;
    }

    // A timer that falls due within these milliseconds runs inside the capture, so its callback's
    // print is in the returned string. An empty string means that nothing was printed on the way.
    std::string advance(std::int64_t ms) {
        ::testing::internal::CaptureStdout();
        app_advance_clock(ms);
        return ::testing::internal::GetCapturedStdout();
    }

    pandel_ctx ctx{};
};

// What every code gives, unarmed and right after the function key.
TEST_F(keymap_test, every_code_unarmed_and_armed) {
    struct row {
        unsigned char code;
        unsigned char plain;
        unsigned char armed;
    };
    const row table[] = {
        {1, 'B', 'B'},   {2, 'Y', 'Y'},   {3, 'h', 'h'},   {17, 'S', 'S'},  {18, 'C', 'C'},
        {19, 'V', 'V'},  {33, '#', 'R'},  {34, '0', 'y'},  {35, '*', '*'},  {49, '9', 'p'},
        {50, '8', 'a'},  {51, '7', 'q'},  {65, '6', 'E'},  {66, '5', 'L'},  {67, '4', 'M'},
        {81, '3', 's'},  {82, '2', 'g'},  {83, '1', 'G'},  {97, 'W', 'W'},  {98, 'w', 'w'},
        {113, 'r', 'r'}, {114, 'l', 'l'}, {115, 'z', 'z'}, {129, 'b', 'b'}, {130, 'Z', 'Z'},
        {145, 'A', 'A'}, {146, 193, 193},
    };
    // Codes absent from the table keep 0 in both variables, so the loop also demands that they
    // give no character, armed or not. The counter is an int because an unsigned char would wrap
    // from 255 to 0 and never end the loop.
    for (int code = 0; code < 256; ++code) {
        unsigned char plain = 0;
        unsigned char armed = 0;
        for (const row &r : table)
            if (r.code == code) {
                plain = r.plain;
                armed = r.armed;
            }
        SCOPED_TRACE(code);
        keymap_reset();
        EXPECT_EQ(key(static_cast<unsigned char>(code)), plain);
        keymap_reset();
        ASSERT_EQ(key(fcn), 'z');
        EXPECT_EQ(key(static_cast<unsigned char>(code)), armed);
    }
}

TEST_F(keymap_test, codes_without_a_character) {
    for (unsigned char code : {0, 4, 20, 211, 131, 241, 242, 255}) {
        SCOPED_TRACE(int(code));
        EXPECT_EQ(key(code), 0);
    }
    EXPECT_EQ(key(146), 0xC1);
}

// Steps of the function-key cases: move the clock on, press a code, expect
// its character.
struct fcn_step {
    // Counted from the previous step, not from the start of the case.
    std::int64_t after_ms;
    unsigned char code;
    unsigned char expected;
};

TEST_F(keymap_test, function_key_gives_second_characters_for_1500_ms) {
    // In the first case 500 + 500 + 499 puts a press at 1499 ms, still 'G', and 1 ms more makes
    // 1500, where the same code gives '1'. In the restart case the second function-key press comes
    // at 1000 ms, so the end moves to 2500 ms: 'G' at 2000 and 2499, '1' at 2500.
    struct {
        const char *what;
        std::vector<fcn_step> steps;
    } cases[] = {
        {"stays armed across second characters, ends 1500 ms after the press",
         {{0, fcn, 'z'}, {500, 83, 'G'}, {500, 82, 'g'}, {499, 83, 'G'}, {1, 83, '1'}}},
        {"'M' disarms at once", {{0, fcn, 'z'}, {10, 67, 'M'}, {10, 83, '1'}}},
        {"'E' disarms at once", {{0, fcn, 'z'}, {10, 65, 'E'}, {10, 83, '1'}}},
        {"'s' disarms at once", {{0, fcn, 'z'}, {10, 81, 's'}, {10, 83, '1'}}},
        {"'L' leaves it armed", {{0, fcn, 'z'}, {10, 66, 'L'}, {10, 34, 'y'}}},
        {"'*' has no second character and leaves it armed",
         {{0, fcn, 'z'}, {10, 35, '*'}, {10, 83, 'G'}}},
        {"other keys leave it armed",
         {{0, fcn, 'z'}, {10, 17, 'S'}, {10, 2, 'Y'}, {10, 146, 0xC1}, {10, 83, 'G'}}},
        {"a second press restarts the 1500 ms",
         {{0, fcn, 'z'}, {1000, fcn, 'z'}, {1000, 83, 'G'}, {499, 83, 'G'}, {1, 83, '1'}}},
        {"armed again after a disarm", {{0, fcn, 'z'}, {0, 67, 'M'}, {0, fcn, 'z'}, {0, 83, 'G'}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        keymap_reset();
        // keymap_reset() is not given ctx, so the timer is stopped separately. Left running by a
        // case that ended armed, it could expire in the middle of the next case and disarm it too
        // early.
        stop_timer(ctx.fcn_timer);
        int index = 0;
        for (const fcn_step &step : c.steps) {
            SCOPED_TRACE(index++);
            advance(step.after_ms);
            EXPECT_EQ(key(step.code), step.expected);
        }
    }
}

TEST_F(keymap_test, function_key_prints_and_its_timer_expires_once) {
    std::string out;
    EXPECT_EQ(key(fcn, &out), 'z');
    EXPECT_EQ(out, "fcn pressed\n");
    EXPECT_EQ(keymap().fcn_pressed, 1);
    EXPECT_EQ(timer_remaining_ms(ctx.fcn_timer), 1500);
    EXPECT_EQ(advance(1499), "");
    EXPECT_EQ(advance(1), "fcn pressed timeout\n");
    EXPECT_EQ(keymap().fcn_pressed, 0);
    EXPECT_FALSE(timer_running(ctx.fcn_timer));
    // Stopped by its own expiry: nothing more happens.
    EXPECT_EQ(advance(10000), "");

    // Code 67 disarms, and it has to stop the timer as well as clear the flag. Otherwise the
    // timeout line would turn up during the 10000 ms.
    key(fcn);
    key(67);
    EXPECT_FALSE(timer_running(ctx.fcn_timer));
    EXPECT_EQ(advance(10000), "");
}

TEST_F(keymap_test, hold_flags_and_their_print) {
    clock.set_time_of_day(100);
    // print is what code 1 writes after the codes in before. Key 3 sets hld_start, and a
    // digit-block code such as 83 or 33 turns that into hld_progress, which 17 then clears. A
    // second key 3 straight away takes the start back, but after a digit it sets hld_start beside
    // the progress.
    struct {
        std::vector<unsigned char> before;
        const char *print;
    } rows[] = {
        {{}, "hld_start 0, hld_progress 0\n"},
        {{key3}, "hld_start 1, hld_progress 0\n"},
        {{key3, 83}, "hld_start 0, hld_progress 1\n"},
        {{key3, 33}, "hld_start 0, hld_progress 1\n"},
        {{key3, 83, 17}, "hld_start 0, hld_progress 0\n"},
        {{key3, key3}, "hld_start 0, hld_progress 0\n"},
        // Only the digit block moves the hold on.
        {{key3, 2, 115, 97}, "hld_start 1, hld_progress 0\n"},
        {{key3, 83, key3}, "hld_start 1, hld_progress 1\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.before));
        keymap_reset();
        for (unsigned char code : row.before)
            key(code);
        std::string out;
        EXPECT_EQ(key(1, &out), 'B');
        EXPECT_EQ(out, row.print);
    }
}

// The key-3 hold runs the whole factory reset, so it gets devices to run
// on: the panel, three small partitions and a settings record.
class key3_hold_test : public keymap_test {
  protected:
    // The panel is added before its node is opened, and /dev/syscfg exists before write_registry
    // stores the two counters. The event list is emptied last, so that this preparation is not
    // mistaken for the work of a reset.
    key3_hold_test() {
        settings_reset();
        display_reset();
        devs->add_display_and_gpio();
        display_record().oled_fd = dev_open("/dev/glcd", O_RDWR);
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            devs->add_flash(p, 8192);
        write_file("/dev/syscfg", std::string(36864, '\0'));
        const std::string settings = "UPTIME_COUNTER=\"1\"\nBOOT_CYCLE_COUNTER=\"2\"\n";
        write_registry("syscfg", settings.data(), static_cast<int>(settings.size()));
        devs->clear_events();
    }
    ~key3_hold_test() override {
        display_reset();
        settings_reset();
    }

    // One recorded event on this partition is enough, so the caller has to clear the events before
    // the key presses it wants to judge.
    bool reset_started() const { return !devs->events_of("/dev/fla5").empty(); }

    static std::string release_line(long tv2, long tv1) {
        return "tv2.tv_sec " + std::to_string(tv2) + ", tv1.tv_sec " + std::to_string(tv1) + "\n";
    }
};

// Times are the monotonic clock's, in milliseconds; the printed seconds are
// its whole seconds.
TEST_F(key3_hold_test, only_a_hold_of_eleven_counter_seconds_resets) {
    struct {
        std::int64_t press_ms, release_ms;
        bool resets;
    } rows[] = {
        {100000, 111000, true},  {100000, 110000, false},
        {100000, 110999, false}, // 10.999 s: the counter moved by 10
        {100999, 111000, true},  // 10.001 s: the counter moved by 11
        {100000, 200000, true},  {100000, 100000, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << row.press_ms << " -> " << row.release_ms);
        keymap_reset();
        devs->clear_events();

        clock.set(row.press_ms);
        std::string out;
        EXPECT_EQ(key(key3, &out), 'h');
        EXPECT_EQ(out, "tv1.tv_sec " + std::to_string(row.press_ms / 1000) + "\n");

        clock.set(row.release_ms);
        EXPECT_EQ(key(key3_release, &out), 0);
        const std::string head =
            release_line(long(row.release_ms / 1000), long(row.press_ms / 1000));
        if (row.resets) {
            const std::string expected =
                head + "factory reset\n!!!!!!  reset system config !!!!!!!!!!!\n";
            EXPECT_EQ(out.substr(0, expected.size()), expected);
            EXPECT_TRUE(reset_started());
        } else {
            EXPECT_EQ(out, head + "time is not enough\n");
            EXPECT_TRUE(devs->events().empty());
            // The early release is where the next one is measured from.
            EXPECT_EQ(keymap().tv1.tv_sec, row.release_ms / 1000);
            // The milliseconds left over become microseconds: a release at 110999 gives 999 * 1000
            // = 999000.
            EXPECT_EQ(keymap().tv1.tv_usec, row.release_ms % 1000 * 1000);
        }
        EXPECT_EQ(keymap().tv2.tv_sec, row.release_ms / 1000);
    }
}

// The time of day is stepped (NTP, a time set by the SIP server) while key 3
// is held: only the length of the hold counts, never the step.
TEST_F(key3_hold_test, a_step_of_the_time_of_day_during_a_press_changes_nothing) {
    // With a 500 ms hold the monotonic seconds stay at 50, so even the 11 s step, which alone
    // would reach the limit, must not reset. With 11500 ms they go from 50 to 61, which is 11, and
    // a step back by an hour must not prevent the reset.
    struct {
        std::int64_t step_s, hold_ms;
        bool resets;
    } rows[] = {
        {3600, 500, false},  {-3600, 500, false},  {11, 500, false},
        {3600, 11500, true}, {-3600, 11500, true}, {11, 11500, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "step " << row.step_s << " s, hold " << row.hold_ms << " ms");
        keymap_reset();
        devs->clear_events();
        clock.set(50000);
        clock.set_time_of_day(1700000000);
        key(key3);
        clock.set(50000 + row.hold_ms / 2);
        clock.set_time_of_day(1700000000 + row.step_s);
        clock.set(50000 + row.hold_ms);
        std::string out;
        key(key3_release, &out);
        EXPECT_EQ(reset_started(), row.resets) << out;
        EXPECT_EQ(out.find("factory reset") != std::string::npos, row.resets) << out;
    }
}

TEST_F(key3_hold_test, a_release_without_a_seen_press_never_resets) {
    // In the second row the early release moves tv1 to 105, so the release at 200 comes 95 s
    // later, far beyond the limit. Only the missing press, kept in key3_press_seen, holds the
    // reset back.
    struct {
        const char *what;
        std::vector<std::pair<std::int64_t, unsigned char>> keys; // monotonic seconds, code
    } rows[] = {
        // tv1 is still zero: measured from it, this would erase the device.
        {"release right after start-up", {{1000000, key3_release}}},
        {"a second release after an early one",
         {{100, key3}, {105, key3_release}, {200, key3_release}}},
        {"a second release after a reset", {{100, key3}, {111, key3_release}, {300, key3_release}}},
        {"stray releases only", {{50, key3_release}, {70, key3_release}, {90, key3_release}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        keymap_reset();
        std::string out;
        for (std::size_t i = 0; i < row.keys.size(); ++i) {
            // Clearing before each key leaves just the events of the last one. In the row with 100
            // and 111 the first release does reset the device, and that must not count against the
            // stray release at 300.
            devs->clear_events();
            clock.set(row.keys[i].first * 1000);
            key(row.keys[i].second, &out);
        }
        // The last event was a release whose press the map had not seen.
        EXPECT_TRUE(devs->events().empty());
        EXPECT_EQ(out.find("factory reset"), std::string::npos) << out;
        EXPECT_NE(out.find("time is not enough\n"), std::string::npos) << out;
        EXPECT_EQ(keymap().key3_press_seen, 0);
    }
}

TEST_F(key3_hold_test, the_latest_press_counts) {
    clock.set(100000);
    key(key3);
    clock.set(105000);
    key(key3);
    clock.set(115000);
    std::string out;
    key(key3_release, &out);
    // Measured from the press at 105 the hold is 10 s and falls short. From the first press at 100
    // it would be 15 s and would reset.
    EXPECT_EQ(out, release_line(115, 105) + "time is not enough\n");
    EXPECT_FALSE(reset_started());
}

} // namespace
} // namespace pandel
