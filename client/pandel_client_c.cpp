// The C interface of the client library (pandel/client.h): the same frames,
// socket and packet checks as the C++ one, with the caller's buffers.
#include "client/pandel_client.h"

#include <pandel/client.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

// The C functions report through the C++ library's error text; these are
// the failures of their own.
thread_local std::string c_error;
thread_local bool c_error_is_own = false;

int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
int fail(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    c_error = text;
    c_error_is_own = true;
    return -1;
}

// A failure of the C++ library, whose text client_error() holds.
int library_failed() {
    c_error_is_own = false;
    return -1;
}

int frame_out(char *out, std::size_t capacity, int built, const std::string &frame) {
    if (built != 0)
        return library_failed();
    if (out == nullptr || frame.size() > capacity)
        return fail("the frame of %zu bytes does not fit a buffer of %zu", frame.size(),
                    out == nullptr ? std::size_t{0} : capacity);
    std::memcpy(out, frame.data(), frame.size());
    return static_cast<int>(frame.size());
}

std::string_view text_of(const char *text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// Waits until fd is readable or the deadline passes: 1, 0 or -1.
int wait_readable(int fd, steady::time_point deadline, bool forever) {
    for (;;) {
        int wait = -1;
        if (!forever) {
            // Rounded up: a wait cut short would end before the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
            wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot wait for the server: %s", std::strerror(errno));
        return n;
    }
}

// Reads exactly size bytes, no more, so that nothing of the next packet is
// taken from the socket and no state has to be kept between calls.
int read_exact(int fd, char *to, std::size_t size, steady::time_point deadline, bool forever,
               std::size_t &done) {
    while (done < size) {
        int ready = wait_readable(fd, deadline, forever);
        if (ready <= 0)
            return ready;
        ssize_t got = ::recv(fd, to + done, size - done, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0)
            return fail("cannot read from the server: %s", std::strerror(errno));
        if (got == 0)
            return fail(done == 0 ? "the server closed the connection"
                                  : "the server closed the connection in the middle of a packet");
        done += static_cast<std::size_t>(got);
    }
    return 1;
}

} // namespace

extern "C" {

const char *pandel_error(void) {
    return c_error_is_own ? c_error.c_str() : pandel::client_error();
}

int pandel_connect(const char *path) {
    int fd =
        pandel::client_connect(path != nullptr ? std::string(path) : pandel::client_socket_path());
    return fd < 0 ? library_failed() : fd;
}

int pandel_send(int fd, char command, const char *payload, size_t length) {
    if (payload == nullptr && length != 0)
        return fail("no payload given for %zu bytes", length);
    std::string frame;
    if (pandel::build_frame(frame, command, std::string_view(payload, length)) != 0)
        return library_failed();
    return pandel::client_send(fd, frame) == 0 ? 0 : library_failed();
}

int pandel_send_bytes(int fd, const char *bytes, size_t length) {
    if (bytes == nullptr && length != 0)
        return fail("no bytes given for %zu", length);
    return pandel::client_send(fd, std::string_view(bytes, length)) == 0 ? 0 : library_failed();
}

int pandel_read_packet(int fd, char *type, char *payload, size_t capacity, int timeout_ms) {
    if (type == nullptr || payload == nullptr || capacity == 0)
        return fail("no room for the packet: give a type and a payload buffer");
    const bool forever = timeout_ms < 0;
    steady::time_point deadline =
        steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));

    char bytes[5 + PANDEL_MAX_PACKET_PAYLOAD];
    std::size_t done = 0;
    int r = read_exact(fd, bytes, 1, deadline, forever, done);
    if (r <= 0)
        return r < 0 ? -1 : 0;
    // Begun: the rest comes right behind it.
    deadline = std::max(deadline, steady::now() + std::chrono::seconds(1));
    pandel::packet_reader reader;
    pandel::packet packet;
    std::size_t need = 5;
    for (;;) {
        r = read_exact(fd, bytes, need, deadline, forever, done);
        if (r == 0)
            return fail("the server stopped in the middle of a packet (%zu bytes of it came)",
                        done);
        if (r < 0)
            return -1;
        reader.buffer.assign(bytes, done);
        int got = pandel::packet_reader_next(reader, packet);
        if (got < 0)
            return library_failed();
        if (got == 1)
            break;
        // The length digits are in and valid: now the payload.
        std::size_t length = 0;
        for (int i = 1; i <= 4; ++i)
            length = length * 10 + static_cast<std::size_t>(bytes[i] - '0');
        need = 5 + length;
    }
    *type = packet.type;
    std::size_t kept = std::min(packet.payload.size(), capacity - 1);
    std::memcpy(payload, packet.payload.data(), kept);
    payload[kept] = '\0';
    if (kept < packet.payload.size())
        return fail("a '%c' packet of %zu payload bytes does not fit a buffer of %zu (it was cut "
                    "to fit)",
                    packet.type, packet.payload.size(), capacity);
    return 1;
}

int pandel_frame(char *frame, size_t capacity, char command, const char *payload, size_t length) {
    if (payload == nullptr && length != 0)
        return fail("no payload given for %zu bytes", length);
    std::string out;
    int built = pandel::build_frame(out, command, std::string_view(payload, length));
    return frame_out(frame, capacity, built, out);
}

int pandel_frame_text(char *frame, size_t capacity, const char *screen) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_text(out, text_of(screen)), out);
}

int pandel_frame_full_text(char *frame, size_t capacity, const char *screen) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_full_text(out, text_of(screen)), out);
}

int pandel_frame_menu(char *frame, size_t capacity, const char *menu) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_menu(out, text_of(menu)), out);
}

int pandel_frame_input(char *frame, size_t capacity, enum pandel_input_screen kind,
                       const char *screen) {
    pandel::input_screen as = pandel::input_screen::plain;
    switch (kind) {
    case PANDEL_INPUT_PLAIN:
        as = pandel::input_screen::plain;
        break;
    case PANDEL_INPUT_MASKED:
        as = pandel::input_screen::masked;
        break;
    case PANDEL_INPUT_FULL:
        as = pandel::input_screen::full;
        break;
    case PANDEL_INPUT_FULL_MASKED:
        as = pandel::input_screen::full_masked;
        break;
    default:
        return fail("unknown input screen %d", static_cast<int>(kind));
    }
    std::string out;
    return frame_out(frame, capacity, pandel::frame_input(out, as, text_of(screen)), out);
}

int pandel_frame_input_method(char *frame, size_t capacity, enum pandel_input_method method) {
    if (method != PANDEL_METHOD_DTMF && method != PANDEL_METHOD_ALPHABET)
        return fail("unknown input method %d", static_cast<int>(method));
    std::string out;
    int built = pandel::frame_input_method(out, method == PANDEL_METHOD_ALPHABET
                                                    ? pandel::input_method::alphabet
                                                    : pandel::input_method::dtmf);
    return frame_out(frame, capacity, built, out);
}

int pandel_frame_input_value(char *frame, size_t capacity, const char *value) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_input_value(out, text_of(value)), out);
}

int pandel_frame_take_input(char *frame, size_t capacity, int count) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_take_input(out, count), out);
}

int pandel_frame_give_input(char *frame, size_t capacity) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_give_input(out), out);
}

int pandel_frame_scroll(char *frame, size_t capacity, long lines) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_scroll(out, lines), out);
}

int pandel_frame_status_icon(char *frame, size_t capacity, enum pandel_status_icon icon,
                             int value) {
    std::string out;
    int built = pandel::frame_status_icon(out, static_cast<pandel::status_icon>(icon), value);
    return frame_out(frame, capacity, built, out);
}

int pandel_frame_wallpaper(char *frame, size_t capacity) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_wallpaper(out), out);
}

int pandel_frame_display_power(char *frame, size_t capacity, enum pandel_display_power power) {
    pandel::display_power as = pandel::display_power::lock;
    switch (power) {
    case PANDEL_DISPLAY_LOCK:
        as = pandel::display_power::lock;
        break;
    case PANDEL_DISPLAY_UNLOCK:
        as = pandel::display_power::unlock;
        break;
    case PANDEL_DISPLAY_ON:
        as = pandel::display_power::on;
        break;
    case PANDEL_DISPLAY_OFF:
        as = pandel::display_power::off;
        break;
    default:
        return fail("unknown display power %d", static_cast<int>(power));
    }
    std::string out;
    return frame_out(frame, capacity, pandel::frame_display_power(out, as), out);
}

} // extern "C"
