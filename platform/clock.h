// One clock for the whole process: the timers, the time of day and sleeping
// all read it, so a test (or the simulator's scripted mode) can replace it
// with a manual clock and move time on without waiting.
#pragma once

#include <sys/time.h>

#include <cstdint>

namespace pandel {

struct clock_source {
    clock_source() = default;
    clock_source(const clock_source &) = delete;
    clock_source &operator=(const clock_source &) = delete;
    virtual ~clock_source() = default;

    // Monotonic milliseconds, for timers.
    virtual std::int64_t now_ms() = 0;
    // The last value now_ms gave, without asking the clock again: the loop
    // reads the clock at least once a pass (its timers), so this is as old
    // as the pass at most, plus any wait for events since. For what needs
    // no more than that, at the cost of a field read.
    virtual std::int64_t recent_ms() { return now_ms(); }
    // Wall-clock time, as gettimeofday gives it.
    virtual timeval time_of_day() = 0;
    virtual void sleep_ms(std::int64_t ms) = 0;
    // A manual clock only moves when told to; the loop never waits for it.
    virtual bool is_manual() const = 0;
};

clock_source &system_clock();

// Starts at the given monotonic time and time of day; moves only through
// advance() (or sleep_ms, which advances it at once).
struct manual_clock final : clock_source {
    explicit manual_clock(std::int64_t start_ms = 0, std::int64_t epoch_seconds = 1700000000)
        : now(start_ms), epoch_us(epoch_seconds * 1000000) {}

    std::int64_t now_ms() override { return now; }
    timeval time_of_day() override;
    void sleep_ms(std::int64_t ms) override { now += ms; }
    bool is_manual() const override { return true; }

    void set(std::int64_t ms) { now = ms; }
    // Sets the wall clock so that it reads `seconds` (and `micros`) now.
    void set_time_of_day(std::int64_t seconds, std::int64_t micros = 0);

    std::int64_t now;
    std::int64_t epoch_us; // time of day at now == 0
};

// nullptr restores the system clock. The caller keeps ownership.
void set_clock(clock_source *clock);
clock_source &current_clock();

int platform_gettimeofday(timeval *tv);
// The monotonic clock of the timers as a time value: seconds and
// microseconds since an arbitrary start, never stepped by a change of the
// time of day.
int platform_monotonic_time(timeval *tv);
void platform_sleep(unsigned seconds);

} // namespace pandel
