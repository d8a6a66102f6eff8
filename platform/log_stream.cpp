// Standard output and standard error as the core writes them. On the board
// they go to the journal or through a pipe into logger; a reader that stops
// (a hung logger, a stalled journal) must never stop the panel, and a fault
// that repeats on every key must not flood the log.
//
// - A message that the stream cannot take at once is dropped and counted:
//   poll says whether the stream has room before each write, so the loop
//   never waits on a reader. Once the stream takes writes again, one line
//   says how many were dropped, before the next message (or on a pass of
//   the loop, once a second while any wait).
// - The same message more than repeat_budget times within one window of
//   repeat_window_ms is folded: the extra ones are counted, and when the
//   window is over one line "message repeated N times: [...]" stands for
//   them, as syslog daemons and journald do.
#include "platform/clock.h"
#include "platform/framework.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace pandel {

namespace {

constexpr int repeat_budget = 5;
constexpr std::int64_t repeat_window_ms = 1000;
constexpr std::int64_t dropped_retry_ms = 1000;
constexpr std::size_t recent_slots = 8;

// A message held for comparison: its bytes on the heap, the buffer kept
// (and grown only for a longer message) when the slot takes another.
struct held_text {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;

    void assign(std::string_view text) {
        if (text.size() > capacity) {
            bytes.reset(new char[text.size()]);
            capacity = text.size();
        }
        if (!text.empty())
            std::memcpy(bytes.get(), text.data(), text.size());
        size = text.size();
    }
    std::string_view view() const { return {bytes.get(), size}; }
};

struct recent_message {
    held_text text;
    std::int64_t window_start = 0;
    int shown = 0;
    long long folded = 0;
    unsigned long long last_used = 0;
};

struct stream_state {
    unsigned long long dropped = 0;
    std::array<recent_message, recent_slots> recent;
    unsigned long long uses = 0;
};

// Standard output and standard error.
std::array<stream_state, 2> streams;
bool folding = true;
// When something held back (a count of dropped messages, folded repeats)
// is next due, on the monotonic clock; -1: nothing is. Only then has a
// pass of the loop any work here.
std::int64_t due_at = -1;

void due_by(std::int64_t at) {
    if (due_at < 0 || at < due_at)
        due_at = at;
}

// Whether a slot holds this message. Lines are a few dozen bytes and a
// repeated one is compared whole: four bytes at a time here, for a fraction
// of what the C library's comparison costs on the board.
bool same_message(const held_text &held, const char *text, std::size_t n) {
    if (held.size != n)
        return false;
    const char *a = held.bytes.get();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t x;
        std::uint32_t y;
        std::memcpy(&x, a + i, 4);
        std::memcpy(&y, text + i, 4);
        if (x != y)
            return false;
    }
    for (; i < n; ++i)
        if (a[i] != text[i])
            return false;
    return true;
}

stream_state *stream_for(int fd) {
    return fd == 1 || fd == 2 ? &streams[static_cast<std::size_t>(fd - 1)] : nullptr;
}

// All of text, or false when the stream has no room for it now. A stream
// that polls writable has room for a line (a free pipe buffer is a page;
// a socket is writable below a quarter of its send buffer), so the write
// does not wait. A stream that has gone (its reader closed) takes nothing.
bool write_now(int fd, const char *text, std::size_t n) {
    while (n > 0) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready != 1 || !(p.revents & POLLOUT) || (p.revents & (POLLERR | POLLNVAL)))
            return false;
        ssize_t written = ::write(fd, text, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// The count of dropped messages, if any, then text (which may be empty).
void emit(int fd, stream_state &stream, std::string_view text) {
    const int saved_errno = errno;
    if (stream.dropped > 0) {
        char note[96];
        int n = std::snprintf(note, sizeof note,
                              "log: %llu lines dropped: the stream did not take them\n",
                              stream.dropped);
        if (n > 0 && write_now(fd, note, static_cast<std::size_t>(n)))
            stream.dropped = 0;
    }
    if (!text.empty()) {
        if (stream.dropped > 0 || !write_now(fd, text.data(), text.size()))
            ++stream.dropped;
    }
    if (stream.dropped > 0 && due_at < 0)
        due_by(current_clock().now_ms() + dropped_retry_ms);
    errno = saved_errno;
}

// Ends a slot's window: the folded messages become one line.
void close_window(int fd, stream_state &stream, recent_message &slot) {
    if (slot.folded == 0)
        return;
    std::string_view shown = slot.text.view();
    while (!shown.empty() && shown.back() == '\n')
        shown.remove_suffix(1);
    // The words and the count (at most 20 digits) take well under 64 bytes;
    // the message is copied in as it stands, whatever bytes it holds.
    const std::size_t room = shown.size() + 64;
    std::unique_ptr<char[]> line(new char[room]);
    const int n = std::snprintf(line.get(), room, "message repeated %lld times: [", slot.folded);
    slot.folded = 0;
    if (n > 0) {
        std::size_t used = static_cast<std::size_t>(n);
        if (!shown.empty())
            std::memcpy(line.get() + used, shown.data(), shown.size());
        used += shown.size();
        line[used++] = ']';
        line[used++] = '\n';
        emit(fd, stream, std::string_view(line.get(), used));
    }
}

void vwrite_formatted(int fd, const char *format, va_list ap) {
    // %m must see the errno of the failure being reported.
    char text[1400];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof text) {
        log_stream_write(fd, text, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t size = static_cast<std::size_t>(n) + 1;
    std::unique_ptr<char[]> longer(new char[size]);
    std::vsnprintf(longer.get(), size, format, ap);
    log_stream_write(fd, longer.get(), static_cast<std::size_t>(n));
}

} // namespace

void log_stream_write(int fd, const char *text, std::size_t n) {
    stream_state *stream = stream_for(fd);
    if (!stream) {
        write_now(fd, text, n);
        return;
    }
    const std::string_view message(text, n);
    if (!folding) {
        emit(fd, *stream, message);
        return;
    }
    // The time of the loop's last reading is close enough for windows of a
    // second (and costs no reading per line).
    const std::int64_t now = current_clock().recent_ms();
    // The lengths first: a comparison of the bytes is only made for a
    // message of the same length, which is mostly the same message.
    recent_message *slot = nullptr;
    for (recent_message &r : stream->recent)
        if (r.shown > 0 && same_message(r.text, text, n)) {
            slot = &r;
            break;
        }
    if (!slot) {
        // The message seen longest ago makes room: one that keeps coming
        // stays, however many others come between.
        slot = &stream->recent[0];
        for (recent_message &r : stream->recent)
            if (r.last_used < slot->last_used)
                slot = &r;
        close_window(fd, *stream, *slot);
        slot->text.assign(message);
        slot->window_start = now;
        slot->shown = 0;
    } else if (now - slot->window_start >= repeat_window_ms) {
        close_window(fd, *stream, *slot);
        slot->window_start = now;
        slot->shown = 0;
    }
    slot->last_used = ++stream->uses;
    if (slot->shown >= repeat_budget) {
        ++slot->folded;
        due_by(slot->window_start + repeat_window_ms);
        return;
    }
    ++slot->shown;
    emit(fd, *stream, message);
}

void trace_out(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite_formatted(1, format, ap);
    va_end(ap);
}

void trace_err(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vwrite_formatted(2, format, ap);
    va_end(ap);
}

std::int64_t log_stream_flush() {
    if (due_at < 0)
        return -1;
    // The loop calls this right after its timers, which have read the clock.
    const std::int64_t now = current_clock().recent_ms();
    if (now < due_at)
        return due_at - now;
    due_at = -1;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const int fd = static_cast<int>(i) + 1;
        stream_state &stream = streams[i];
        for (recent_message &slot : stream.recent) {
            if (slot.folded == 0)
                continue;
            if (now >= slot.window_start + repeat_window_ms)
                close_window(fd, stream, slot);
            else
                due_by(slot.window_start + repeat_window_ms);
        }
        if (stream.dropped > 0)
            emit(fd, stream, {});
        if (stream.dropped > 0)
            due_by(now + dropped_retry_ms);
    }
    return due_at < 0 ? -1 : due_at - now;
}

std::int64_t log_stream_due_at() {
    return due_at;
}

void log_stream_reset() {
    streams = {};
    due_at = -1;
}

void log_stream_fold(bool on) {
    folding = on;
}

} // namespace pandel
