// The client side of the panel protocol, for the phone's other programs:
// building every command frame, reading 'K', 'I' and 'C' packets from the
// stream, and the socket calls around them. No exceptions: a call that
// fails returns -1 and client_error() says why, in words fit for a user.
// Installed as <pandel/client.hpp>; C programs have <pandel/client.h>.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a program may call is exported from the shared library; the rest of
// it is hidden.
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

namespace pandel {

constexpr const char *client_default_socket = "/tmp/pandel.0";
// Four ASCII length digits.
constexpr std::size_t client_max_frame_payload = 9999;
constexpr std::size_t client_max_packet_payload = 4089;
// The server keeps 188 bytes of raw input, the last one its terminator.
constexpr std::size_t client_max_input_value = 187;

// The socket to use: $PANDEL_SOCKET when it is set and not empty, else
// "/tmp/pandel.0".
std::string client_socket_path();

// Why the last call of this thread that returned -1 failed.
const char *client_error();

// ---- Frames: command byte, four length digits, payload. Each builder puts
// the whole frame into `frame` and returns 0, or returns -1 (frame unchanged).

// Any command byte with any payload (up to 9999 bytes).
int build_frame(std::string &frame, char command, std::string_view payload);

// Screens. A screen text is the markup "disp\n<M...\n" / "notify\n..." with an
// optional input marker "<i1\n"; a menu is lines separated by '\n' with the
// prefixes "<Z", "<R", "<F". The server ends every text at its first zero
// byte, so a text holding one is refused.
int frame_text(std::string &frame, std::string_view screen);      // 'T'
int frame_full_text(std::string &frame, std::string_view screen); // 'w'
int frame_menu(std::string &frame, std::string_view menu);        // 'M'

enum class input_screen { plain, masked, full, full_masked };
// 'i', 'p', 'I', 'P'. Every input screen starts with digit entry.
int frame_input(std::string &frame, input_screen kind, std::string_view screen);

enum class input_method { dtmf, alphabet };
int frame_input_method(std::string &frame, input_method method); // 'S'
// 'm': replaces the input and its shown copy (at most 187 characters).
int frame_input_value(std::string &frame, std::string_view value);
// 'L': the last count (1..59) characters of the screen text become the input.
int frame_take_input(std::string &frame, int count);
// 'G': ends the input; the server answers with an 'I' packet if it is not empty.
int frame_give_input(std::string &frame);
// 't': moves the menu selection down by lines (0..0x7fffffff; 0 only redraws).
int frame_scroll(std::string &frame, long lines);

// 'B': the status icons of the title bar.
enum class status_icon { mute = 2, volume = 3, pending_call = 4 };
// mute and pending_call: value 1 shows the icon, 0 clears it. volume: 0..127
// draws that level; -1 stops the volume bar from being drawn.
int frame_status_icon(std::string &frame, status_icon icon, int value);
// 'W': wallpaper and title bar, shown with the next frame write.
int frame_wallpaper(std::string &frame);

enum class display_power { lock, unlock, on, off };
int frame_display_power(std::string &frame, display_power power); // 'o'

// ---- Packets from the server.
struct packet {
    char type; // 'K', 'I' or 'C'
    std::string payload;
};

// The packet as it travels: type, four digits, payload ("K00011").
std::string packet_bytes(const packet &p);

// Collects the byte stream and cuts it into packets. A stream that breaks
// the packet form cannot be resynchronised: the reader then stays failed.
struct packet_reader {
    std::string buffer;
    bool failed = false;
    std::string error;
};

void packet_reader_feed(packet_reader &reader, const char *data, std::size_t size);
// 1: a packet was taken; 0: more bytes are needed; -1: the stream is not a
// packet stream (client_error() and reader.error say where).
int packet_reader_next(packet_reader &reader, packet &out);

// ---- The socket.
// A connected socket, or -1 ("cannot connect to PATH: reason").
int client_connect(const std::string &path);
// Writes all of bytes; -1 when the server has gone.
int client_send(int fd, std::string_view bytes);
// Waits up to timeout_ms (-1: for ever) for the next packet. 1: a packet;
// 0: the time ran out; -1: the server closed the connection, the read failed
// or the stream is malformed.
int client_read_packet(int fd, packet_reader &reader, packet &out, int timeout_ms);

} // namespace pandel

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
