/*
 * Builds command frames for the panel server, carries them over a Unix stream socket and cuts the
 * bytes that come back into packets. Frame builders check their arguments and end in build_frame,
 * which alone puts the command byte and the length digits before the payload; the caller then
 * passes the frame to client_send. For reading, client_read_packet moves socket bytes into a
 * packet_reader owned by the caller, and packet_reader_next takes whole packets out of it.
 * Failures return -1 and leave their text in one string per thread.
 */
#include "client/pandel_client.h"

#include "client/client_detail.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pandel {

namespace {
// Set on failure only: a call that succeeds leaves the older text in place, so it means something
// only right after a -1.
thread_local std::string last_error;
} // namespace

namespace detail {

// The text is formatted into a local buffer before last_error is assigned, so an argument may
// point into the old last_error. Text beyond 511 bytes is cut.
int fail(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    last_error = text;
    return -1;
}

// The remaining time is worked out anew on each pass, so signals that interrupt poll do not
// stretch the wait past the deadline.
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline, bool forever) {
    for (;;) {
        int wait = -1;
        if (!forever) {
            // Rounded up: a wait cut short would end before the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A deadline already past would give a negative number, which poll takes as waiting
            // for ever; 0 makes it look once and return.
            wait = static_cast<int>(std::max<long long>(left.count(), 0));
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("cannot wait for the server: %s", std::strerror(errno));
        // With one descriptor n is 1 or 0. It is also 1 on a hang-up or socket error, which the
        // caller's recv then reports.
        return n;
    }
}

} // namespace detail

namespace {

using detail::fail;

// The server reads every payload but that of 'B' as a text ending at its
// first zero byte: anything behind one would be silently lost.
int text_frame(std::string &frame, char command, std::string_view text, const char *what) {
    if (text.find('\0') != std::string_view::npos)
        return fail("%s holds a zero byte at offset %zu; the server would end the text there", what,
                    text.find('\0'));
    return build_frame(frame, command, text);
}

std::string printable(char c) {
    char text[16];
    // Without the cast a signed char of value -1 would be widened and printed as 0xffffffff
    // instead of 0xff.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
        std::snprintf(text, sizeof text, "'%c'", c);
    else
        std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

// A number in decimal. std::to_string would export the standard library's
// digit table from the shared library as a unique global.
std::string decimal(unsigned long long n) {
    char text[24];
    std::snprintf(text, sizeof text, "%llu", n);
    return text;
}

// Makes the failure permanent for this reader: once a header is wrong, nothing in the stream tells
// where the next packet starts. The text is kept in the reader as well, since other calls may
// overwrite last_error.
int reader_fail(packet_reader &reader, std::string message) {
    reader.failed = true;
    reader.error = std::move(message);
    last_error = reader.error;
    return -1;
}

} // namespace

std::string client_socket_path() {
    const char *env = std::getenv("PANDEL_SOCKET");
    // A variable that is set but empty counts as unset.
    if (env && *env)
        return env;
    return client_default_socket;
}

// The pointer leads into this thread's string, so a later failure on the same thread may change or
// invalidate it; copy the text to keep it.
const char *client_error() {
    return last_error.c_str();
}

// Command 'S' with payload "DTMF" gives "S0004DTMF". The frame is put together in a separate
// string and swapped in last, so a failure leaves the caller's frame as it was, and payload may
// even be a view into that frame.
int build_frame(std::string &frame, char command, std::string_view payload) {
    if (payload.size() > client_max_frame_payload)
        return fail("payload of %zu bytes does not fit the four length digits (at most %zu)",
                    payload.size(), client_max_frame_payload);
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", payload.size());
    std::string out;
    out.reserve(5 + payload.size());
    out += command;
    out += length;
    out.append(payload);
    frame.swap(out);
    return 0;
}

int frame_text(std::string &frame, std::string_view screen) {
    return text_frame(frame, 'T', screen, "the screen text");
}

int frame_full_text(std::string &frame, std::string_view screen) {
    return text_frame(frame, 'w', screen, "the screen text");
}

int frame_menu(std::string &frame, std::string_view menu) {
    return text_frame(frame, 'M', menu, "the menu text");
}

int frame_input(std::string &frame, input_screen kind, std::string_view screen) {
    char command = 'i';
    switch (kind) {
    case input_screen::plain:
        command = 'i';
        break;
    case input_screen::masked:
        command = 'p';
        break;
    case input_screen::full:
        command = 'I';
        break;
    case input_screen::full_masked:
        command = 'P';
        break;
    }
    return text_frame(frame, command, screen, "the screen text");
}

int frame_input_method(std::string &frame, input_method method) {
    return build_frame(frame, 'S', method == input_method::alphabet ? "ALPHABET" : "DTMF");
}

// An empty value is accepted and gives the frame "m0000".
int frame_input_value(std::string &frame, std::string_view value) {
    if (value.size() > client_max_input_value)
        return fail("an input value of %zu characters is longer than the input field (%zu)",
                    value.size(), client_max_input_value);
    return text_frame(frame, 'm', value, "the input value");
}

int frame_take_input(std::string &frame, int count) {
    if (count < 1 || count > 59)
        return fail("take-input count %d is outside 1..59", count);
    return build_frame(frame, 'L', decimal(static_cast<unsigned long long>(count)));
}

int frame_give_input(std::string &frame) {
    return build_frame(frame, 'G', "");
}

int frame_scroll(std::string &frame, long lines) {
    if (lines < 0 || lines > 0x7fffffffL)
        return fail("scroll count %ld is outside 0..2147483647", lines);
    char hex[16];
    // The count travels in hexadecimal without a prefix: 26 lines become "1a", so the frame is
    // "t00021a".
    std::snprintf(hex, sizeof hex, "%lx", lines);
    return build_frame(frame, 't', hex);
}

int frame_status_icon(std::string &frame, status_icon icon, int value) {
    switch (icon) {
    case status_icon::mute:
    case status_icon::pending_call:
        if (value != 0 && value != 1)
            return fail("%s icon value %d is neither 0 (off) nor 1 (on)",
                        icon == status_icon::mute ? "mute" : "pending-call", value);
        break;
    case status_icon::volume:
        if (value < -1 || value > 127)
            return fail("volume %d is outside 0..127 (or -1 to hide the bar)", value);
        break;
    // Reached when a number outside the enumeration was cast to status_icon; it must not go out as
    // a raw byte.
    default:
        return fail("unknown status icon %d", static_cast<int>(icon));
    }
    // Two raw bytes, not digits; -1 travels as 0xff.
    char payload[2] = {static_cast<char>(icon), static_cast<char>(value & 0xff)};
    // The explicit size matters: a value of 0 is a zero byte and would end the payload early if it
    // were taken as a C string. For the same reason this calls build_frame and not text_frame,
    // which refuses zero bytes.
    return build_frame(frame, 'B', std::string_view(payload, 2));
}

int frame_wallpaper(std::string &frame) {
    return build_frame(frame, 'W', "");
}

int frame_display_power(std::string &frame, display_power power) {
    const char *word = "lock";
    switch (power) {
    case display_power::lock:
        word = "lock";
        break;
    case display_power::unlock:
        word = "unlock";
        break;
    case display_power::on:
        word = "dison";
        break;
    case display_power::off:
        word = "disoff";
        break;
    }
    return build_frame(frame, 'o', word);
}

// The reverse of packet_reader_next: type 'C' with payload "12" gives "C000212".
std::string packet_bytes(const packet &p) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", p.payload.size());
    return std::string(1, p.type) + length + p.payload;
}

void packet_reader_feed(packet_reader &reader, const char *data, std::size_t size) {
    if (!reader.failed)
        reader.buffer.append(data, size);
}

// Returns 1 with a packet, 0 when more bytes are needed, or -1. Nothing is consumed until a packet
// is complete, so a 0 can be followed by another feed and call. With "C000212K" buffered, the
// length is 2 and 7 bytes are taken; the "K" stays for the next packet. out is written only on a
// 1.
int packet_reader_next(packet_reader &reader, packet &out) {
    if (reader.failed) {
        last_error = reader.error;
        return -1;
    }
    const std::string &b = reader.buffer;
    if (b.empty())
        return 0;
    char type = b[0];
    if (type != 'K' && type != 'I' && type != 'C')
        return reader_fail(reader, "unknown packet type " + printable(type) +
                                       " (the server sends only 'K', 'I' and 'C')");
    // Digits are checked as far as they have arrived, so a bad byte is reported at once instead of
    // after waiting for a full header. The subtraction cannot wrap, because the buffer is not
    // empty here.
    std::size_t have_digits = std::min<std::size_t>(b.size() - 1, 4);
    std::size_t length = 0;
    for (std::size_t i = 0; i < have_digits; ++i) {
        char c = b[1 + i];
        if (c < '0' || c > '9')
            return reader_fail(reader, std::string("packet ") + type + ": length field byte " +
                                           decimal(i + 1) + " is " + printable(c) +
                                           ", not a decimal digit");
        length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (have_digits < 4)
        return 0;
    // Tested before waiting for the payload, so a wrong length does not make the reader collect
    // bytes for a packet it will refuse.
    if (length > client_max_packet_payload)
        return reader_fail(reader, std::string("packet ") + type + ": payload length " +
                                       decimal(length) + " is above the limit of " +
                                       decimal(client_max_packet_payload));
    if (type == 'K' && length != 1)
        return reader_fail(reader, "key packet with a payload of " + decimal(length) +
                                       " bytes; a key is one character");
    if (type == 'C' && length == 0)
        return reader_fail(reader, "menu-choice packet without a line number");
    if (b.size() < 5 + length)
        return 0;
    std::string payload = b.substr(5, length);
    if (type == 'C') {
        for (char c : payload)
            if (c < '0' || c > '9')
                return reader_fail(reader, "menu-choice packet payload \"" + payload +
                                               "\" is not a decimal line number");
    }
    out.type = type;
    out.payload = std::move(payload);
    reader.buffer.erase(0, 5 + length);
    return 1;
}

int client_connect(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // zero.
    if (path.size() >= sizeof addr.sun_path)
        return fail("cannot connect to %s: the path is longer than a socket address allows",
                    path.c_str());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail("cannot create a socket: %s", std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // close may change errno, so the reason for the failed connect is saved first.
        int err = errno;
        ::close(fd);
        return fail("cannot connect to %s: %s", path.c_str(), std::strerror(err));
    }
    return fd;
}

// send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished server into an error return; without it SIGPIPE could end the program.
int client_send(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot send to the server: %s",
                        n < 0 ? std::strerror(errno) : "connection closed");
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int client_read_packet(int fd, packet_reader &reader, packet &out, int timeout_ms) {
    using steady = std::chrono::steady_clock;
    // Fixed once for the whole call, so a packet that trickles in does not extend the time-out.
    // For a negative timeout_ms it lies in the past, but wait_readable is then told to ignore it.
    const steady::time_point deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is tried before the socket: one recv can bring several packets, and waiting
        // first could block while a whole one is already held.
        int r = packet_reader_next(reader, out);
        if (r != 0)
            return r;
        int ready = detail::wait_readable(fd, deadline, timeout_ms < 0);
        // After a time-out, the bytes of a half-received packet stay in the reader, so the next
        // call must be given the same reader to go on with it.
        if (ready <= 0)
            return ready;
        char buf[4096];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail("cannot read from the server: %s", std::strerror(errno));
        // Zero bytes mean the server closed its end; leftover bytes show that it did so inside a
        // packet.
        if (got == 0) {
            if (!reader.buffer.empty())
                return fail("the server closed the connection in the middle of a packet (%zu "
                            "bytes left over)",
                            reader.buffer.size());
            return fail("the server closed the connection");
        }
        packet_reader_feed(reader, buf, static_cast<std::size_t>(got));
    }
}

} // namespace pandel
