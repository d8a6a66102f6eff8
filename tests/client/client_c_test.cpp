// The C interface (pandel/client.h): its frames are the C++ library's bytes,
// and pandel_read_packet takes exactly one packet off the socket each call,
// keeping nothing between calls.
#include <pandel/client.h>

#include "client/pandel_client.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;

// A connected pair of stream sockets: fd[0] is the client's end and fd[1] plays the server. Both
// start at -1, so the destructor closes nothing when socketpair failed.
struct socket_pair {
    socket_pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    void server_writes(const std::string &bytes) const {
        ASSERT_EQ(::write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Takes what is there without waiting, up to 256 bytes, and gives an empty string when there
    // is nothing. A stream keeps no frame boundaries, so a test reads after each send to see that
    // frame alone.
    std::string server_reads() const {
        char buf[256];
        ssize_t n = ::recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    int client() const { return fd[0]; }
    int fd[2] = {-1, -1};
};

struct read_result {
    int r;
    char type;
    std::string payload;
};

// One call of pandel_read_packet with its results side by side. The default capacity holds the
// longest payload and its zero byte. The buffer starts full of '#', so a payload without its zero
// byte would show '#' behind it. The payload is compared only up to its first zero byte.
read_result read_one(int fd, std::size_t capacity = PANDEL_MAX_PACKET_PAYLOAD + 1,
                     int timeout_ms = 0) {
    std::string buf(capacity, '#');
    char type = '?';
    int r = pandel_read_packet(fd, &type, buf.data(), capacity, timeout_ms);
    return {r, type, buf.c_str()};
}

TEST(client_c_frames, every_builder_gives_the_bytes_of_the_cxx_library) {
    char f[PANDEL_MAX_FRAME];
    // The frame as built, taken before the next builder overwrites it.
    auto got = [&](int length) { return length < 0 ? "-1"s : std::string(f, length); };
    struct row {
        std::string frame;
        std::string expected;
    };
    // The elements of a braced list are evaluated from left to right, so got copies each frame out
    // of f before the next builder runs. The digits count payload bytes in decimal:
    // "disp\n<MHello\n" has 13, hence 0013. The scroll position travels in hexadecimal (26 is 1a),
    // the take-input count in decimal (59). Some payloads hold a zero byte, so the frame's length
    // comes from the builder's result and the expected text is an s literal.
    const row rows[] = {
        {got(pandel_frame_text(f, sizeof f, "disp\n<MHello\n")), "T0013disp\n<MHello\n"},
        {got(pandel_frame_full_text(f, sizeof f, "disp\n<MX\n")), "w0009disp\n<MX\n"},
        {got(pandel_frame_menu(f, sizeof f, "Menu\nOne")), "M0008Menu\nOne"},
        {got(pandel_frame_input(f, sizeof f, PANDEL_INPUT_PLAIN, "disp\n<i1\n")),
         "i0009disp\n<i1\n"},
        {got(pandel_frame_input(f, sizeof f, PANDEL_INPUT_MASKED, "disp\n<i1\n")),
         "p0009disp\n<i1\n"},
        {got(pandel_frame_input(f, sizeof f, PANDEL_INPUT_FULL, "disp\n<i1\n")),
         "I0009disp\n<i1\n"},
        {got(pandel_frame_input(f, sizeof f, PANDEL_INPUT_FULL_MASKED, "disp\n<i1\n")),
         "P0009disp\n<i1\n"},
        {got(pandel_frame_input_method(f, sizeof f, PANDEL_METHOD_ALPHABET)), "S0008ALPHABET"},
        {got(pandel_frame_input_method(f, sizeof f, PANDEL_METHOD_DTMF)), "S0004DTMF"},
        {got(pandel_frame_input_value(f, sizeof f, "123")), "m0003123"},
        {got(pandel_frame_take_input(f, sizeof f, 59)), "L000259"},
        {got(pandel_frame_give_input(f, sizeof f)), "G0000"},
        {got(pandel_frame_scroll(f, sizeof f, 26)), "t00021a"},
        {got(pandel_frame_status_icon(f, sizeof f, PANDEL_ICON_VOLUME, -1)), "B0002\x03\xff"s},
        {got(pandel_frame_status_icon(f, sizeof f, PANDEL_ICON_MUTE, 1)), "B0002\x02\x01"s},
        {got(pandel_frame_status_icon(f, sizeof f, PANDEL_ICON_PENDING_CALL, 0)), "B0002\x04\x00"s},
        {got(pandel_frame_wallpaper(f, sizeof f)), "W0000"},
        {got(pandel_frame_display_power(f, sizeof f, PANDEL_DISPLAY_LOCK)), "o0004lock"},
        {got(pandel_frame_display_power(f, sizeof f, PANDEL_DISPLAY_UNLOCK)), "o0006unlock"},
        {got(pandel_frame_display_power(f, sizeof f, PANDEL_DISPLAY_ON)), "o0005dison"},
        {got(pandel_frame_display_power(f, sizeof f, PANDEL_DISPLAY_OFF)), "o0006disoff"},
        {got(pandel_frame(f, sizeof f, 'Q', "ab\0c", 4)), "Q0004ab\0c"s},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.frame, r.expected);
}

TEST(client_c_frames, a_refused_frame_or_a_small_buffer_writes_nothing_and_says_why) {
    char f[16];
    std::memset(f, '.', sizeof f);
    struct row {
        int result;
        const char *reason;
    };
    // All six calls run while this table is filled, before a result is checked, so pandel_error()
    // can then give only the last reason; in the other rows reason just labels a failed check. The
    // text row needs at least 5 + 13 = 18 bytes and is given 12.
    const row rows[] = {
        {pandel_frame_take_input(f, sizeof f, 60), "outside 1..59"},
        {pandel_frame_status_icon(f, sizeof f, PANDEL_ICON_MUTE, 2), "neither 0"},
        {pandel_frame_input_value(f, sizeof f, std::string(188, '1').c_str()), "longer than"},
        {pandel_frame_text(f, 12, "disp\n<MHello\n"), "does not fit a buffer of 12"},
        {pandel_frame(f, sizeof f, 'T', nullptr, 3), "no payload"},
        {pandel_frame_input(f, sizeof f, static_cast<pandel_input_screen>(9), "x"),
         "unknown input screen"},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.result, -1) << r.reason;
    // A refused call must not leave part of a frame behind: all 16 dots are still there, even
    // after the text that did not fit.
    EXPECT_EQ(std::string(f, sizeof f), std::string(sizeof f, '.'));
    // The reason of the last failure only.
    EXPECT_NE(std::strstr(pandel_error(), "unknown input screen"), nullptr) << pandel_error();
    EXPECT_EQ(pandel_frame_take_input(f, sizeof f, 0), -1);
    EXPECT_NE(std::strstr(pandel_error(), "outside 1..59"), nullptr) << pandel_error();
}

TEST(client_c_packets, packets_written_together_are_read_one_a_call) {
    socket_pair s;
    s.server_writes("K00011I000212C00012K0001\xc1"s);
    // The bytes split as K 0001 1, I 0002 12, C 0001 2 and K 0001 \xc1. The call takes no reader
    // object that could keep surplus bytes, so reading past one packet would lose the start of the
    // next.
    const read_result want[] = {{1, 'K', "1"}, {1, 'I', "12"}, {1, 'C', "2"}, {1, 'K', "\xc1"}};
    for (const read_result &w : want) {
        read_result got = read_one(s.client());
        EXPECT_EQ(got.r, w.r);
        EXPECT_EQ(got.type, w.type);
        EXPECT_EQ(got.payload, w.payload);
    }
    EXPECT_EQ(read_one(s.client()).r, 0) << "nothing more has arrived";
}

TEST(client_c_packets, a_time_out_reads_nothing_and_a_packet_in_two_pieces_is_whole) {
    socket_pair s;
    auto start = std::chrono::steady_clock::now();
    // Nothing was written, so the call waits out its 50 ms and returns 0, not -1. Only the lower
    // bound is checked, since a busy machine may take longer.
    EXPECT_EQ(read_one(s.client(), 64, 50).r, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

    // The type and half of the length field. The thread completes the length 0003, sends 12 with
    // it, and the 3 last.
    s.server_writes("I00");
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.server_writes("0312");
        s.server_writes("3");
    });
    // The time-out of 0 covers only the wait for a packet to begin: once its first bytes are
    // there, the call waits on for the rest, here about 100 ms.
    read_result got = read_one(s.client(), 64, 0);
    rest.join();
    EXPECT_EQ(got.r, 1) << pandel_error();
    EXPECT_EQ(got.payload, "123");
}

TEST(client_c_packets, a_payload_too_long_for_the_buffer_is_cut_and_the_stream_stays_in_step) {
    socket_pair s;
    s.server_writes("I0006abcdefK0001S");
    // A capacity of 4 leaves room for three characters and the zero byte, so abc is stored. The
    // call must still take def off the socket, or the next one would read 'd' as a packet type.
    read_result cut = read_one(s.client(), 4);
    EXPECT_EQ(cut.r, -1);
    EXPECT_EQ(cut.payload, "abc");
    EXPECT_NE(std::strstr(pandel_error(), "6 payload bytes"), nullptr) << pandel_error();
    read_result next = read_one(s.client(), 4);
    EXPECT_EQ(next.r, 1);
    EXPECT_EQ(next.type, 'K');
    EXPECT_EQ(next.payload, "S");
}

TEST(client_c_packets, what_is_not_a_packet_or_a_closed_server_is_an_error) {
    struct row {
        std::string bytes;
        const char *reason;
    };
    const row rows[] = {
        {"X0001a", "unknown packet type 'X'"},
        {"K00a1", "not a decimal digit"},
        {"K0002ab", "a key is one character"},
        {"I0004ab", "closed the connection in the middle"},
        {"", "the server closed the connection"},
    };
    for (const row &r : rows) {
        // Each row gets its own pair, since a stream out of step cannot be used again. Shutting
        // the writing side puts the end of the stream behind the bytes, so the incomplete rows
        // fail at once and do not wait for more.
        socket_pair s;
        s.server_writes(r.bytes);
        ::shutdown(s.fd[1], SHUT_WR);
        EXPECT_EQ(read_one(s.client(), 64, 1000).r, -1) << r.bytes;
        EXPECT_NE(std::strstr(pandel_error(), r.reason), nullptr) << pandel_error();
    }
}

TEST(client_c_socket, send_frames_the_payload_and_connect_takes_the_default_socket) {
    socket_pair s;
    EXPECT_EQ(pandel_send(s.client(), 'T', "disp\n<MHi\n", 10), 0);
    EXPECT_EQ(s.server_reads(), "T0010disp\n<MHi\n");
    EXPECT_EQ(pandel_send(s.client(), 'G', nullptr, 0), 0);
    EXPECT_EQ(s.server_reads(), "G0000");
    // A null payload is accepted with length 0, as for 'G' above, but not with a length that
    // promises bytes.
    EXPECT_EQ(pandel_send(s.client(), 'T', nullptr, 2), -1);

    ::setenv("PANDEL_SOCKET", "/nonexistent/pandel-c-test.sock", 1);
    // A null path takes PANDEL_SOCKET, and the path in the message proves which one was tried. The
    // variable belongs to the whole process, so it is removed again before the explicit path is
    // tried and later tests run.
    EXPECT_EQ(pandel_connect(nullptr), -1);
    EXPECT_NE(std::strstr(pandel_error(), "/nonexistent/pandel-c-test.sock"), nullptr)
        << pandel_error();
    ::unsetenv("PANDEL_SOCKET");
    EXPECT_EQ(pandel_connect("/nonexistent/other.sock"), -1);
    EXPECT_NE(std::strstr(pandel_error(), "/nonexistent/other.sock"), nullptr) << pandel_error();
}

} // namespace
