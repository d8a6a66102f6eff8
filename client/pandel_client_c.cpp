// The C interface of the client library (pandel/client.h): the same frames,
// socket and packet checks as the C++ one, with the caller's buffers.
#include "client/pandel_client.h"

#include "client/client_detail.h"

#include <pandel/client.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

using pandel::detail::fail;
using pandel::detail::wait_readable;

// A failure of the C++ library, whose text pandel_error() returns as well.
int library_failed() {
    // Sets no text of its own: the C++ call that failed has already stored a more exact one.
    return -1;
}

// Shared end of the pandel_frame functions: turns a builder's result into the C one, the frame's
// length or -1. Callers run the builder in the same argument list that passes the string, which
// works because frame is a reference, read only after the builder has filled it.
int frame_out(char *out, std::size_t capacity, int built, const std::string &frame) {
    if (built != 0)
        return library_failed();
    // Nothing is copied unless the whole frame fits, because a cut frame would promise more
    // payload in its length digits than follows. A null buffer is reported as size 0, whatever
    // capacity says.
    if (out == nullptr || frame.size() > capacity)
        return fail("the frame of %zu bytes does not fit a buffer of %zu", frame.size(),
                    out == nullptr ? std::size_t{0} : capacity);
    // No terminating zero is added; a payload may hold zero bytes, so the returned length is the
    // only way to find the end.
    std::memcpy(out, frame.data(), frame.size());
    return static_cast<int>(frame.size());
}

// The C++ value of each value of a C enumeration, in the C order.
constexpr pandel::input_screen input_screens[] = {
    pandel::input_screen::plain, pandel::input_screen::masked, pandel::input_screen::full,
    pandel::input_screen::full_masked};
// from_c uses the C value as the table index, so the numbering must start at 0 and keep the
// table's order. Only the two ends are checked here.
static_assert(PANDEL_INPUT_PLAIN == 0 && PANDEL_INPUT_FULL_MASKED == 3);
constexpr pandel::display_power display_powers[] = {
    pandel::display_power::lock, pandel::display_power::unlock, pandel::display_power::on,
    pandel::display_power::off};
static_assert(PANDEL_DISPLAY_LOCK == 0 && PANDEL_DISPLAY_OFF == 3);

// Maps a C value through its table: with four entries, 3 gives the last one, while 4 or -1 returns
// false and leaves out unchanged.
template <typename Enum, typename To, std::size_t N>
bool from_c(Enum value, const To (&table)[N], To &out) {
    // A C enumeration may have an unsigned underlying type; as an int, a caller's -1 is negative
    // again and the range test catches it.
    const int at = static_cast<int>(value);
    if (at < 0 || at >= static_cast<int>(N))
        return false;
    out = table[at];
    return true;
}

// A null text counts as an empty one; building a string_view straight from a null pointer is
// undefined.
std::string_view text_of(const char *text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// Reads exactly size bytes, no more, so that nothing of the next packet is
// taken from the socket and no state has to be kept between calls.
int read_exact(int fd, char *to, std::size_t size, steady::time_point deadline, bool forever,
               std::size_t &done) {
    // size is the total wanted in the buffer, not the amount for this call: with done at 1 and
    // size 5, four more bytes are read.
    while (done < size) {
        // The deadline is a fixed point in time, so bytes that trickle in do not extend the wait.
        int ready = wait_readable(fd, deadline, forever);
        if (ready <= 0)
            return ready;
        ssize_t got = ::recv(fd, to + done, size - done, 0);
        // An interrupted call, or data that is gone again after the wait, is no failure: the loop
        // waits once more against the same deadline.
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
    return pandel::client_error();
}

// Only a null path selects the default socket; an empty string is passed on as given.
int pandel_connect(const char *path) {
    int fd =
        pandel::client_connect(path != nullptr ? std::string(path) : pandel::client_socket_path());
    return fd < 0 ? library_failed() : fd;
}

int pandel_send(int fd, char command, const char *payload, size_t length) {
    // Null with length 0 is a valid empty payload, and a string_view may be built from that pair.
    if (payload == nullptr && length != 0)
        return fail("no payload given for %zu bytes", length);
    std::string frame;
    if (pandel::build_frame(frame, command, std::string_view(payload, length)) != 0)
        return library_failed();
    return pandel::client_send(fd, frame) == 0 ? 0 : library_failed();
}

// Sends bytes that are already framed, such as the output of the pandel_frame functions; their
// form is not checked here.
int pandel_send_bytes(int fd, const char *bytes, size_t length) {
    if (bytes == nullptr && length != 0)
        return fail("no bytes given for %zu", length);
    return pandel::client_send(fd, std::string_view(bytes, length)) == 0 ? 0 : library_failed();
}

int pandel_read_packet(int fd, char *type, char *payload, size_t capacity, int timeout_ms) {
    // Capacity 0 is refused because the terminator needs a byte, and capacity - 1 would wrap round
    // below.
    if (type == nullptr || payload == nullptr || capacity == 0)
        return fail("no room for the packet: give a type and a payload buffer");
    const bool forever = timeout_ms < 0;
    steady::time_point deadline =
        steady::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));

    // Room for the five header bytes and the largest payload. This limit must agree with the one
    // packet_reader_next accepts, since the read size below comes from digits it has passed.
    char bytes[5 + PANDEL_MAX_PACKET_PAYLOAD];
    std::size_t done = 0;
    // The first byte is read alone, so running out of time here has consumed nothing and the
    // caller can simply try again.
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
        // Running out of time is now a failure, not 0: the bytes already taken exist only in this
        // call, and a later one would start in the middle of the packet.
        if (r == 0)
            return fail("the server stopped in the middle of a packet (%zu bytes of it came)",
                        done);
        if (r < 0)
            return -1;
        // The reader is given everything read so far, replacing its buffer, so the header is not
        // doubled on the second pass.
        reader.buffer.assign(bytes, done);
        int got = pandel::packet_reader_next(reader, packet);
        if (got < 0)
            return library_failed();
        // A packet without payload, such as "C0000", is complete after the first pass.
        if (got == 1)
            break;
        // The length digits are in and valid: now the payload.
        std::size_t length = 0;
        // For "K00011" the digits 0001 give length 1, so need becomes 6 and the next pass reads
        // one more byte.
        for (int i = 1; i <= 4; ++i)
            length = length * 10 + static_cast<std::size_t>(bytes[i] - '0');
        need = 5 + length;
    }
    *type = packet.type;
    std::size_t kept = std::min(packet.payload.size(), capacity - 1);
    std::memcpy(payload, packet.payload.data(), kept);
    payload[kept] = '\0';
    // The type and the shortened payload have been handed over, but the packet is gone from the
    // socket: calling again with a larger buffer reads the next one.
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
    // An unknown kind is refused before any builder runs, so the caller's buffer stays untouched.
    if (!from_c(kind, input_screens, as))
        return fail("unknown input screen %d", static_cast<int>(kind));
    std::string out;
    return frame_out(frame, capacity, pandel::frame_input(out, as, text_of(screen)), out);
}

int pandel_frame_input_method(char *frame, size_t capacity, enum pandel_input_method method) {
    // Without this test the choice below would turn every unknown value into dtmf.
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
    // The number is carried over directly, not through a table, so the C values must equal those
    // of status_icon, which start at 2.
    int built = pandel::frame_status_icon(out, static_cast<pandel::status_icon>(icon), value);
    return frame_out(frame, capacity, built, out);
}

int pandel_frame_wallpaper(char *frame, size_t capacity) {
    std::string out;
    return frame_out(frame, capacity, pandel::frame_wallpaper(out), out);
}

int pandel_frame_display_power(char *frame, size_t capacity, enum pandel_display_power power) {
    pandel::display_power as = pandel::display_power::lock;
    if (!from_c(power, display_powers, as))
        return fail("unknown display power %d", static_cast<int>(power));
    std::string out;
    return frame_out(frame, capacity, pandel::frame_display_power(out, as), out);
}

} // extern "C"
