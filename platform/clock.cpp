/*
 * Serves monotonic time, the time of day and sleeps from the installed clock, or from the system's
 * when none is installed. The platform functions look the clock up on each call, so a change by
 * set_clock shows at the next one. A manual clock derives its time of day from its one counter,
 * now.
 */
#include "platform/clock.h"

#include <time.h>

namespace pandel {

namespace {

struct posix_clock final : clock_source {
    std::int64_t now_ms() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        last = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
        return last;
    }
    std::int64_t recent_ms() override { return last; }
    // 0 until the first now_ms call, so recent_ms tells nothing before that.
    std::int64_t last = 0;
    timeval time_of_day() override {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
    void sleep_ms(std::int64_t ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
        // A signal ends nanosleep early with the time left in ts, so the next turn sleeps only the
        // rest.
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
    bool is_manual() const override { return false; }
};

posix_clock the_system_clock;
clock_source *installed_clock = nullptr;

} // namespace

clock_source &system_clock() {
    return the_system_clock;
}

timeval manual_clock::time_of_day() {
    std::int64_t us = epoch_us + now * 1000;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

void manual_clock::set_time_of_day(std::int64_t seconds, std::int64_t micros) {
    // time_of_day adds now back: with now at 5000, setting 100 seconds stores 95000000, which
    // reads as 100 seconds.
    epoch_us = seconds * 1000000 + micros - now * 1000;
}

void set_clock(clock_source *clock) {
    installed_clock = clock;
}

clock_source &current_clock() {
    return installed_clock ? *installed_clock : the_system_clock;
}

int platform_gettimeofday(timeval *tv) {
    *tv = current_clock().time_of_day();
    return 0;
}

int platform_monotonic_time(timeval *tv) {
    const std::int64_t ms = current_clock().now_ms();
    tv->tv_sec = static_cast<time_t>(ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return 0;
}

void platform_sleep(unsigned seconds) {
    current_clock().sleep_ms(static_cast<std::int64_t>(seconds) * 1000);
}

} // namespace pandel
