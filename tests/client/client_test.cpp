// The client library on its own: the bytes of every frame, and the packet
// reader over well-formed, cut and malformed streams.
#include "client/pandel_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace pandel {
namespace {

using namespace std::string_literals;

TEST(client_frames, every_builder_gives_the_command_byte_four_digits_and_the_payload) {
    std::string f;
    struct row {
        int result;
        std::string frame;
        std::string expected;
    };
    std::vector<row> rows;
    // The builder runs as the argument r, before this body copies f, so each row keeps its own
    // frame although all builders write to the same string.
    auto add = [&](int r, std::string expected) { rows.push_back({r, f, std::move(expected)}); };

    add(frame_text(f, "disp\n<MHello\n"), "T0013disp\n<MHello\n");
    add(frame_full_text(f, "disp\n<MX\n"), "w0009disp\n<MX\n");
    add(frame_menu(f, "Menu\nOne\nTwo"), "M0012Menu\nOne\nTwo");
    add(frame_input(f, input_screen::plain, "disp\n<i1\n"), "i0009disp\n<i1\n");
    add(frame_input(f, input_screen::masked, "disp\n<i1\n"), "p0009disp\n<i1\n");
    add(frame_input(f, input_screen::full, "disp\n<i1\n"), "I0009disp\n<i1\n");
    add(frame_input(f, input_screen::full_masked, "disp\n<i1\n"), "P0009disp\n<i1\n");
    add(frame_input_method(f, input_method::alphabet), "S0008ALPHABET");
    add(frame_input_method(f, input_method::dtmf), "S0004DTMF");
    add(frame_input_value(f, "123"), "m0003123");
    add(frame_take_input(f, 59), "L000259");
    add(frame_give_input(f), "G0000");
    add(frame_scroll(f, 0), "t00010");
    // The position is written in lower-case hexadecimal without leading zeros, and the length
    // field counts those digits: 26 is 1a with length 2, 0x7fffffff has length 8.
    add(frame_scroll(f, 26), "t00021a");
    add(frame_scroll(f, 0x7fffffff), "t00087fffffff");
    // Raw bytes, not digits: the volume level -1 travels as 0xff.
    add(frame_status_icon(f, status_icon::mute, 1), "B0002\x02\x01"s);
    add(frame_status_icon(f, status_icon::mute, 0), "B0002\x02\x00"s);
    add(frame_status_icon(f, status_icon::volume, 5), "B0002\x03\x05"s);
    add(frame_status_icon(f, status_icon::volume, -1), "B0002\x03\xff"s);
    add(frame_status_icon(f, status_icon::pending_call, 1), "B0002\x04\x01"s);
    add(frame_wallpaper(f), "W0000");
    add(frame_display_power(f, display_power::lock), "o0004lock");
    add(frame_display_power(f, display_power::unlock), "o0006unlock");
    add(frame_display_power(f, display_power::on), "o0005dison");
    add(frame_display_power(f, display_power::off), "o0006disoff");
    // 9999 bytes is the longest payload that four decimal digits can announce; the next test has
    // 10000 refused.
    add(build_frame(f, 'Q', std::string(9999, 'x')), "Q9999" + std::string(9999, 'x'));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].result, 0) << "row " << i;
        EXPECT_EQ(rows[i].frame, rows[i].expected) << "row " << i;
    }
}

TEST(client_frames, what_the_server_cannot_take_is_refused_with_a_reason) {
    std::string f = "untouched";
    struct row {
        std::function<int()> build;
        const char *reason;
    };
    // The builders are kept as functions, so each runs right before its reason is read. The s
    // literals matter: a plain C string would end at the zero byte. In "disp\n<MA\0B\n" eight
    // characters take offsets 0 to 7, so the zero byte is at 8. Several numbers sit just outside
    // their range: 0 and 60 around 1..59, and for the volume -2 and 128, where -1 is still
    // accepted.
    const row rows[] = {
        {[&] { return build_frame(f, 'T', std::string(10000, 'x')); }, "four length digits"},
        {[&] { return frame_text(f, "disp\n<MA\0B\n"s); }, "zero byte at offset 8"},
        {[&] { return frame_menu(f, "A\0B"s); }, "zero byte at offset 1"},
        {[&] { return frame_input_value(f, std::string(188, '1')); },
         "longer than the input field"},
        {[&] { return frame_take_input(f, 0); }, "outside 1..59"},
        {[&] { return frame_take_input(f, 60); }, "outside 1..59"},
        {[&] { return frame_scroll(f, -1); }, "outside"},
        {[&] { return frame_status_icon(f, status_icon::mute, 2); }, "neither 0"},
        {[&] { return frame_status_icon(f, status_icon::volume, 128); }, "outside 0..127"},
        {[&] { return frame_status_icon(f, status_icon::volume, -2); }, "outside 0..127"},
        {[&] { return frame_status_icon(f, static_cast<status_icon>(7), 1); },
         "unknown status icon"},
    };
    for (const auto &r : rows) {
        // The call has to come first, because client_error() describes the latest failure.
        EXPECT_EQ(r.build(), -1) << r.reason;
        EXPECT_NE(std::string(client_error()).find(r.reason), std::string::npos) << client_error();
    }
    // No refused builder cleared or changed the output string. The longest input value that is
    // accepted, 187 characters, is then built into a string of its own.
    EXPECT_EQ(f, "untouched");
    std::string longest;
    EXPECT_EQ(frame_input_value(longest, std::string(187, '1')), 0);
}

// An empty variable counts as unset. The path is looked up at each call, so a setenv takes effect
// at once; the last unsetenv keeps /run/x.sock from tests that run later in this process.
TEST(client_socket_path, pandel_socket_wins_unless_empty) {
    unsetenv("PANDEL_SOCKET");
    EXPECT_EQ(client_socket_path(), "/tmp/pandel.0");
    setenv("PANDEL_SOCKET", "", 1);
    EXPECT_EQ(client_socket_path(), "/tmp/pandel.0");
    setenv("PANDEL_SOCKET", "/run/x.sock", 1);
    EXPECT_EQ(client_socket_path(), "/run/x.sock");
    unsetenv("PANDEL_SOCKET");
}

// Takes packets until the reader has no whole one left or has failed. Both end the loop alike, so
// a caller that must tell them apart looks at r.failed.
std::vector<packet> read_all(packet_reader &r) {
    std::vector<packet> out;
    packet p;
    while (packet_reader_next(r, p) == 1)
        out.push_back(p);
    return out;
}

TEST(client_packets, a_stream_cut_anywhere_gives_the_same_packets) {
    const std::string stream = "K00011"
                               "I0003123"
                               "C00012"
                               "K0001\xc1"s
                               "I0000"
                               "C000210" +
                               std::string("I4089") + std::string(4089, 'z');
    const std::vector<packet> expected = {
        {'K', "1"},
        {'I', "123"},
        {'C', "2"},
        {'K', "\xc1"},
        {'I', ""},
        {'C', "10"},
        {'I', std::string(4089, 'z')},
    };
    // The six short packets take 38 bytes and the header of the long one ends at byte 43, so steps
    // of 1 up to 64 cut the short packets and all headers at every place. After that only the run
    // of z is left, and the cuts move on by 97.
    for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 64 ? 1 : 97)) {
        packet_reader r;
        packet_reader_feed(r, stream.data(), cut);
        std::vector<packet> got = read_all(r);
        // The reader must have kept the bytes of a packet cut by the first feed, so that this one
        // completes it. With cut 0 the first feed is empty and read_all gives nothing before this
        // point.
        packet_reader_feed(r, stream.data() + cut, stream.size() - cut);
        for (auto &p : read_all(r))
            got.push_back(p);
        ASSERT_EQ(got.size(), expected.size()) << "cut at " << cut;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, expected[i].type) << "cut " << cut << " packet " << i;
            EXPECT_EQ(got[i].payload, expected[i].payload) << "cut " << cut << " packet " << i;
        }
        // Waiting for more bytes is not a failure, and an empty buffer shows that every byte was
        // used up; one left over would be taken for the start of the next packet.
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.buffer.empty());
    }
}

// packet_bytes writes the type, four digits and the payload without judging the payload: C0000
// comes out here, although the reader refuses that packet in the next test.
TEST(client_packets, packet_bytes_is_the_wire_form) {
    EXPECT_EQ(packet_bytes({'K', "1"}), "K00011");
    EXPECT_EQ(packet_bytes({'I', "123"}), "I0003123");
    EXPECT_EQ(packet_bytes({'C', ""}), "C0000");
}

TEST(client_packets, malformed_streams_are_rejected_and_stay_rejected) {
    struct row {
        std::string bytes;
        const char *reason;
    };
    // The zero type byte is a literal of its own because a hex escape takes in all hex digits that
    // follow it. Bytes of the length field are counted from 1, so in K0a011 the 'a' is byte 2.
    // I9999 has no payload behind it and is refused on its header alone, without waiting for more;
    // 4090 is one above the limit.
    const row rows[] = {
        // A type the server never sends.
        {"X00011", "unknown packet type 'X'"},
        {"k00011", "unknown packet type 'k'"},
        {"\x00"
         "0001a"s,
         "unknown packet type 0x00"},
        // The four digits.
        {"K0a011", "length field byte 2 is 'a'"},
        {"K 0011", "length field byte 1 is ' '"},
        {"I-001x", "length field byte 1 is '-'"},
        // Lengths the server cannot produce.
        {"I4090" + std::string(4090, 'x'), "above the limit of 4089"},
        {"I9999", "above the limit of 4089"},
        {"K0000", "a key is one character"},
        {"K000212", "a key is one character"},
        {"C0000", "without a line number"},
        {"C00021a", "not a decimal line number"},
        // A good packet, then garbage: the first still comes out.
        {"K00011Z", "unknown packet type 'Z'"},
    };
    for (const auto &r : rows) {
        packet_reader reader;
        packet_reader_feed(reader, r.bytes.data(), r.bytes.size());
        packet p;
        int result = 0;
        // Good packets come off first, so K00011Z gives one packet before its -1. A result of 0
        // would end the loop too and then fail the check below: malformed bytes must not pass for
        // an unfinished packet.
        while ((result = packet_reader_next(reader, p)) == 1) {
        }
        EXPECT_EQ(result, -1) << r.reason;
        EXPECT_TRUE(reader.failed);
        EXPECT_NE(reader.error.find(r.reason), std::string::npos) << reader.error;
        // The reason is kept in the reader and is also what client_error() gives right after the
        // failure.
        EXPECT_EQ(std::string(client_error()), reader.error);
        // Out of step for good: later good bytes do not bring it back.
        packet_reader_feed(reader, "K00011", 6);
        EXPECT_EQ(packet_reader_next(reader, p), -1);
    }
}

TEST(client_socket, connecting_to_nothing_names_the_path_and_the_reason) {
    EXPECT_EQ(client_connect("/nonexistent-dir/pandel.0"), -1);
    EXPECT_NE(std::string(client_error()).find("cannot connect to /nonexistent-dir/pandel.0"),
              std::string::npos);
    EXPECT_NE(std::string(client_error()).find("No such file or directory"), std::string::npos);
    // 200 characters do not fit the path field of a Unix socket address (108 bytes on Linux), so
    // the path is refused with a reason of its own and not cut to a different path.
    EXPECT_EQ(client_connect(std::string(200, 'p')), -1);
    EXPECT_NE(std::string(client_error()).find("longer than a socket address"), std::string::npos);
}

} // namespace
} // namespace pandel
