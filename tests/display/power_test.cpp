/*
 * Drives the panel's dim-and-off timer and the backlight through a clock the tests advance, and
 * compares the recorded device requests with expected lists written as short strings. The power
 * tests first check single events, each from a prepared step, lock and timer, and then whole
 * sequences in which time adds up. The backlight tests keep their own context, set it up for each
 * LCD setting and read the switches back from the events of /dev/gpio. The table-driven loops
 * clear the recorded events after the setup and just before the action, so that each list holds
 * that action's requests alone.
 */
#include "display/bl.h"
#include "server/screen.h"
#include "tests/display/furniture_fixture.h"

#include <cerrno>

namespace pandel::testing {
namespace {

using words = std::vector<std::string>;

// A wake sends no "2 on"; only the row for oled_timer_init expects that request, ahead of these
// same three.
const words woken = {"14 full", "sync", "14 full"};

class power_test : public furniture_test {
  protected:
    // Read afresh on each call because oled_timer_init, which runs again after every reset, sets
    // the handle.
    timer_handle timer() const { return oled_power().oled_timer; }
    // 2 is on, 1 dimmed, 0 off, and an expiry while already off counts on below 0. The step
    // follows the timer rather than the panel: disoff switches the panel off and leaves a step of
    // 2 as it is.
    int step() const { return oled_power().oled_step; }
    // The size is asserted first because std::equal takes its length from shadow_fb alone and
    // would read past the end of a shorter last frame.
    void expect_frame_is_the_frame_buffer() const {
        ASSERT_EQ(devs->last_frame().size(), shadow_fb_size);
        EXPECT_TRUE(std::equal(display_record().shadow_fb,
                               display_record().shadow_fb + shadow_fb_size,
                               devs->last_frame().begin()));
    }
};

// The command "dison" is checked through the command itself, with the
// dimming it restarts, in the server's command tests.
enum class event { init, wake, expiry, lock, unlock, disoff };
// Restarted means that the full 30000 ms are left again; unchanged means the 12000 ms of the
// setup, or still stopped if it was not running.
enum class timer_after { stopped, restarted, unchanged };

// Each row sets up one state, fires one event and checks requests, timer, step, lock and log. An
// unlocked expiry lowers the step by one, and a locked one ends at 2 whatever the step was. Only
// an expiry from step 2 starts the timer again; from 1 or lower it stays stopped.
TEST_F(power_test, every_row_of_the_power_table) {
    const struct {
        const char *what;
        event ev;
        int step_before;
        int lock_before;
        bool running_before; // with 12 of its 30 seconds left
        // An empty list is a check too: the event must send nothing to the panel.
        words requests;
        timer_after timer;
        int step_after;
    } rows[] = {
        {"oled_timer_init",
         event::init,
         0,
         0,
         false,
         {"2 on", "14 full", "sync", "14 full"},
         timer_after::restarted,
         2},
        {"wake, on", event::wake, 2, 0, true, woken, timer_after::restarted, 2},
        {"wake, dimmed", event::wake, 1, 0, true, woken, timer_after::restarted, 2},
        {"wake, off", event::wake, 0, 0, false, woken, timer_after::restarted, 2},
        {"wake, below off", event::wake, -2, 1, false, woken, timer_after::restarted, 2},
        {"expiry, on", event::expiry, 2, 0, true, {"14 dim"}, timer_after::restarted, 1},
        {"expiry, on, locked", event::expiry, 2, 1, true, {"14 dim"}, timer_after::restarted, 2},
        {"expiry, dimmed", event::expiry, 1, 0, true, {"14 dim", "2 off"}, timer_after::stopped, 0},
        {"expiry, dimmed, locked",
         event::expiry,
         1,
         1,
         true,
         {"14 dim", "2 off"},
         timer_after::stopped,
         2},
        {"expiry, off", event::expiry, 0, 0, true, {}, timer_after::stopped, -1},
        {"expiry, off, locked", event::expiry, 0, 1, true, {}, timer_after::stopped, 2},
        {"expiry, below off", event::expiry, -1, 0, true, {}, timer_after::stopped, -2},
        {"lock, on", event::lock, 2, 0, true, {}, timer_after::restarted, 2},
        {"lock, off with the timer stopped",
         event::lock,
         0,
         0,
         false,
         {},
         timer_after::restarted,
         0},
        {"unlock, dimmed", event::unlock, 1, 1, true, {}, timer_after::restarted, 1},
        {"disoff, on", event::disoff, 2, 0, true, {"14 dim", "2 off"}, timer_after::unchanged, 2},
        {"disoff, off", event::disoff, 0, 0, false, {"14 dim", "2 off"}, timer_after::unchanged, 0},
    };
    // A failed ASSERT inside the loop leaves the whole test, so the rows after it do not run; a
    // failed EXPECT lets them go on.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        framework_reset();
        nb_window_reset();
        // The init row starts from the bare reset, so its step_before and running_before are never
        // read.
        if (row.ev != event::init) {
            // Creates the timer the row needs. It also sets the step to 2 and starts the timer, so
            // the row's own values have to be written after it.
            oled_timer_init();
            oled_power().oled_step = row.step_before;
            oled_power().oled_lock = row.lock_before;
            // Without this the rows that want a stopped timer would still have the one that
            // oled_timer_init started.
            stop_timer(timer());
            if (row.running_before) {
                start_timer(timer(), 1);
                // 18 of the 30 seconds pass, which leaves 12000 ms. No expiry falls in this time,
                // so step_before still holds when the event comes.
                app_advance_clock(18000);
            }
        }
        // Drops the requests that oled_timer_init sent during the setup; otherwise they would
        // stand at the front of glcd().
        devs->clear_events();
        logs.clear();

        switch (row.ev) {
        case event::init:
            oled_timer_init();
            break;
        case event::wake:
            turn_on_oled();
            break;
        case event::expiry:
            // Exactly the time left from the setup, so the timer expires once. A restarted timer
            // then shows its full 30000 ms, with nothing already used up.
            app_advance_clock(12000);
            break;
        case event::lock:
            lock_oled_onoff(1);
            break;
        case event::unlock:
            lock_oled_onoff(0);
            break;
        case event::disoff:
            oled_onoff(0);
            break;
        }

        EXPECT_EQ(glcd(), row.requests);
        switch (row.timer) {
        case timer_after::stopped:
            EXPECT_FALSE(timer_running(timer()));
            break;
        case timer_after::restarted:
            EXPECT_EQ(timer_remaining_ms(timer()), 30000);
            break;
        case timer_after::unchanged:
            // A stopped timer reports -1. "disoff, on" therefore expects 12000 and "disoff, off"
            // expects -1.
            EXPECT_EQ(timer_remaining_ms(timer()), row.running_before ? 12000 : -1);
            break;
        }
        EXPECT_EQ(step(), row.step_after);
        // Only lock and unlock change the lock. A wake keeps it, as "wake, below off" shows with a
        // lock of 1 before and after.
        const int lock_after =
            row.ev == event::lock ? 1 : (row.ev == event::unlock ? 0 : row.lock_before);
        EXPECT_EQ(oled_power().oled_lock, lock_after);

        if (row.ev == event::expiry) {
            // The log carries the step after the change: "expiry, on" gives lock=0 and
            // oled_step=1, while the same expiry under a lock gives lock=1 and oled_step=2.
            const std::string line = " !!!!!!!!!! lock=" + std::to_string(lock_after) +
                                     "  oled_step=" + std::to_string(row.step_after) +
                                     " !!!!!!!!!!!!!";
            // Exactly one line is asserted before element 0 is read, as an empty result would have
            // no such element.
            ASSERT_EQ(logs_containing("oled_step=").size(), 1u);
            const log_line l = logs_containing("oled_step=")[0];
            EXPECT_EQ(l.message, line);
            EXPECT_EQ(l.level, 4);
            EXPECT_EQ(l.function, "oled_display_off");
            EXPECT_EQ(l.file, "nb_window");
        }
        // The search text "lock=" also occurs in the expiry line, so the count of one holds only
        // because these events cause no expiry.
        if (row.ev == event::lock || row.ev == event::unlock) {
            ASSERT_EQ(logs_containing("lock=").size(), 1u);
            const log_line l = logs_containing("lock=")[0];
            EXPECT_EQ(l.message,
                      " !!!!!!!!!! lock=" + std::to_string(lock_after) + " !!!!!!!!!!!!!");
            EXPECT_EQ(l.level, 4);
            EXPECT_EQ(l.function, "lock_oled_onoff");
            EXPECT_EQ(l.file, "nb_window");
        }
    }
}

TEST_F(power_test, oled_timer_init_creates_the_30_second_timer_without_an_argument) {
    oled_timer_init();
    // A handle of 0 stands for no timer, so this must hold before the remaining time means
    // anything.
    ASSERT_NE(timer(), 0u);
    EXPECT_EQ(timer_remaining_ms(timer()), 30000);
    EXPECT_EQ(step(), 2);
    expect_frame_is_the_frame_buffer();
}

enum class action { advance, key, lock, unlock, disoff };

// One action of a scenario with what it must send and the step it must leave; actions other than
// advance carry 0 in ms.
struct power_step {
    action what;
    int ms; // for advance
    words requests;
    int step_after;
};

// The steps of a scenario share one state, so their times add up. In "locked while dimmed" the
// panel dims at 30 s and the lock at 35 s restarts the 30 seconds, so it goes off at 65 s instead
// of 60 s. Pairs such as 29999 and 1 pin an expiry to the exact millisecond.
TEST_F(power_test, what_the_table_does_over_time) {
    const struct {
        const char *what;
        std::vector<power_step> steps;
    } scenarios[] = {
        {"idle: dimmed at 30 s, off at 60 s, then nothing",
         {
             {action::advance, 29999, {}, 2},
             {action::advance, 1, {"14 dim"}, 1},
             {action::advance, 30000, {"14 dim", "2 off"}, 0},
             {action::advance, 600000, {}, 0},
         }},
        {"a key while off wakes the panel without request 2",
         {
             {action::advance, 60000, {"14 dim", "14 dim", "2 off"}, 0},
             {action::key, 0, woken, 2},
             {action::advance, 29999, {}, 2},
             {action::advance, 1, {"14 dim"}, 1},
         }},
        {"a key, lock, 90 s idle: three dim requests and never off",
         {
             {action::key, 0, woken, 2},
             {action::lock, 0, {}, 2},
             {action::advance, 30000, {"14 dim"}, 2},
             {action::advance, 30000, {"14 dim"}, 2},
             {action::advance, 30000, {"14 dim"}, 2},
         }},
        {"disoff while on: off at once, the idle count goes on",
         {
             {action::advance, 10000, {}, 2},
             {action::disoff, 0, {"14 dim", "2 off"}, 2},
             {action::advance, 20000, {"14 dim"}, 1},
             {action::advance, 30000, {"14 dim", "2 off"}, 0},
             {action::advance, 600000, {}, 0},
         }},
        {"locked while dimmed: switched off once, then the step is 2",
         {
             {action::advance, 30000, {"14 dim"}, 1},
             {action::advance, 5000, {}, 1},
             {action::lock, 0, {}, 1},
             {action::advance, 29999, {}, 1},
             {action::advance, 1, {"14 dim", "2 off"}, 2},
             {action::advance, 600000, {}, 2},
         }},
        {"unlocked while off: one silent expiry",
         {
             {action::advance, 60000, {"14 dim", "14 dim", "2 off"}, 0},
             {action::unlock, 0, {}, 0},
             {action::advance, 30000, {}, -1},
             {action::advance, 600000, {}, -1},
         }},
        {"locked while off: one silent expiry, the display stays off",
         {
             {action::advance, 60000, {"14 dim", "14 dim", "2 off"}, 0},
             {action::lock, 0, {}, 0},
             {action::advance, 30000, {}, 2},
             {action::advance, 600000, {}, 2},
         }},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.what);
        // Both resets and a new oled_timer_init put every scenario at time 0 with step 2 and a
        // full timer.
        framework_reset();
        nb_window_reset();
        oled_timer_init();
        int n = 0;
        for (const auto &st : s.steps) {
            SCOPED_TRACE("step " + std::to_string(++n));
            // Cleared for each step, so a request that comes too early fails in the step where it
            // was sent.
            devs->clear_events();
            switch (st.what) {
            case action::advance:
                app_advance_clock(st.ms);
                break;
            case action::key:
                turn_on_oled();
                break;
            case action::lock:
                lock_oled_onoff(1);
                break;
            case action::unlock:
                lock_oled_onoff(0);
                break;
            case action::disoff:
                oled_onoff(0);
                break;
            }
            EXPECT_EQ(glcd(), st.requests);
            EXPECT_EQ(step(), st.step_after);
        }
    }
}

TEST_F(power_test, a_wake_sends_the_current_frame) {
    oled_timer_init();
    app_advance_clock(60000);
    // Changes the buffer while the panel is off, so a wake that repeated the frame sent earlier
    // would fail the comparison below.
    display_record().shadow_fb[12345] = 42;
    devs->clear_events();
    turn_on_oled();
    EXPECT_EQ(glcd(), woken);
    expect_frame_is_the_frame_buffer();
}

// The backlight: one open, request 1 with the record and close per switch.
class backlight_test : public furniture_test {
  protected:
    // As pandel_init leaves the record for the setting LCD.
    void configure(const char *lcd) {
        // Assigned in place, so the address handed to the timers below stays that of the fixture's
        // member.
        ctx = pandel_ctx{};
        // The null test comes first because a std::string must not be built from a null pointer.
        if (lcd && std::string(lcd) == "1") {
            ctx.lcd_backlight = 1;
            ctx.backlight_timer = create_timer(30000, &ctx, backlight_timer_expired);
        } else if (lcd && std::string(lcd) == "0") {
            // With "0" the timer exists but lcd_backlight stays 0, and the tests expect no
            // switching from that.
            ctx.backlight_timer = create_timer(30000, &ctx, backlight_timer_expired);
        }
    }

    // "open", "1 id=7 state=15", "close".
    words gpio() const {
        words w;
        for (const auto &ev : devs->events_of("/dev/gpio")) {
            if (ev.kind == device_event::OPEN)
                w.push_back(ev.result >= 0 ? "open" : "open failed");
            if (ev.kind == device_event::CLOSE)
                w.push_back("close");
            if (ev.kind == device_event::IOCTL) {
                EXPECT_EQ(ev.bytes.size(), 8u);
                // The size check above only records a failure and goes on, so this keeps the reads
                // of bytes 0 to 4 within the data.
                if (ev.bytes.size() < 5)
                    continue;
                // The id is stored with its lowest byte first: 7, 0, 0, 0 followed by 15 becomes
                // "1 id=7 state=15".
                std::int32_t id =
                    ev.bytes[0] | ev.bytes[1] << 8 | ev.bytes[2] << 16 | ev.bytes[3] << 24;
                w.push_back(std::to_string(ev.request) + " id=" + std::to_string(id) +
                            " state=" + std::to_string(ev.bytes[4]));
            }
        }
        return w;
    }

    pandel_ctx ctx{};
};

const words backlight_on = {"open", "1 id=7 state=15", "close"};
const words backlight_off = {"open", "1 id=7 state=0", "close"};

// Each key restarts the 30 seconds. The keys at 0, 10 and 25 s would end at 30, 40 and 55 s; the
// advance of 29999 ms passes the first two times and must stay silent.
TEST_F(backlight_test, keys_switch_it_on_and_the_timer_off_only_with_lcd_1) {
    const struct {
        const char *lcd;
        bool switches;
    } cases[] = {{"1", true}, {"0", false}, {nullptr, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lcd ? std::string("LCD ") + c.lcd : "LCD absent");
        framework_reset();
        configure(c.lcd);
        const words on = c.switches ? backlight_on : words{};
        const words off = c.switches ? backlight_off : words{};
        const struct {
            int advance_ms;
            bool key;
            words expected;
        } timeline[] = {
            {0, true, on},      // t = 0
            {10000, true, on},  // t = 10 s
            {15000, true, on},  // t = 25 s
            {29999, false, {}}, // the 30 s run from the last key
            {1, false, off},    // t = 55 s
            {600000, false, {}},
        };
        for (const auto &t : timeline) {
            devs->clear_events();
            logs.clear();
            // The clock moves before the key is pressed, so the key falls at the end of the
            // advance.
            app_advance_clock(t.advance_ms);
            if (t.key)
                turn_on_backlight(&ctx);
            EXPECT_EQ(gpio(), t.expected);
            const auto lines = logs_containing("id=");
            // One log line for each switch, and none where no switch is expected.
            ASSERT_EQ(lines.size(), t.expected.empty() ? 0u : 1u);
            for (const auto &l : lines) {
                EXPECT_EQ(l.message, t.key ? "id=7 state=15" : "id=7 state=0");
                EXPECT_EQ(l.level, 4);
                EXPECT_EQ(l.function, "back_light");
                EXPECT_EQ(l.file, "bl");
            }
        }
        // Returns 0 for all three settings, also where nothing is there to be switched.
        EXPECT_EQ(turn_off_backlight(&ctx), 0);
    }
}

// A failed open leaves nothing to request or close, while a refused request is still followed by
// the close. Both give -1 and one logged error.
TEST_F(backlight_test, a_failing_line_is_logged_and_tried_again_next_time) {
    configure("1");
    const struct {
        const char *what;
        std::function<void()> fault;
        words expected;
        const char *error;
    } cases[] = {
        {"no device",
         [this] { devs->fail_open("/dev/gpio", ENOENT); },
         {"open failed"},
         "SYS ERROR: No such file or directory"},
        {"request refused",
         [this] { devs->fail_request("/dev/gpio", 1, EIO); },
         {"open", "1 id=7 state=0", "close"},
         "SYS ERROR: Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.fault();
        devs->clear_events();
        logs.clear();
        EXPECT_EQ(turn_off_backlight(&ctx), -1);
        EXPECT_EQ(gpio(), c.expected);
        const auto errors = logs_containing("SYS ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].message, c.error);
        EXPECT_EQ(errors[0].level, 1);
        EXPECT_EQ(errors[0].function, "back_light");

        // Takes back whichever fault the case set, so that the next call can succeed and the next
        // case starts without it.
        devs->fail_open("/dev/gpio", 0);
        devs->fail_request("/dev/gpio", 1, 0);
        devs->clear_events();
        // 0x10F is 271, and its low 8 bits are 0x0F, or 15, the state that backlight_on expects.
        EXPECT_EQ(back_light(0x10F), 0);
        EXPECT_EQ(gpio(), backlight_on) << "only the low 8 bits of the state";
    }
}

} // namespace
} // namespace pandel::testing
