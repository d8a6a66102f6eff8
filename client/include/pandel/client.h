/* The panel client for C programs: connect to the panel server, send command
 * frames, read the 'K', 'I' and 'C' packets it sends back, and build every
 * command frame into a buffer of the caller's.
 *
 *   #include <pandel/client.h>
 *   cc prog.c $(pkg-config --cflags --libs pandel-client)
 *
 * Every call that fails returns -1; pandel_error() then says why, in words
 * fit for a user (one text per thread). No call keeps state between calls:
 * a connection is only its descriptor, closed with close().
 */
#ifndef PANDEL_CLIENT_H
#define PANDEL_CLIENT_H

#include <stddef.h>

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The server's socket when neither the caller nor $PANDEL_SOCKET names one. */
#define PANDEL_DEFAULT_SOCKET "/tmp/pandel.0"
/* A command's payload: four ASCII length digits. */
#define PANDEL_MAX_FRAME_PAYLOAD 9999
/* A whole command frame: command byte, four digits, payload. */
#define PANDEL_MAX_FRAME (5 + PANDEL_MAX_FRAME_PAYLOAD)
/* The longest payload of a packet from the server; a buffer of this size
 * plus one holds any packet's payload and its terminating zero. */
#define PANDEL_MAX_PACKET_PAYLOAD 4089
/* The server keeps 188 bytes of raw input, the last one its terminator. */
#define PANDEL_MAX_INPUT_VALUE 187

/* Why the last call of this thread that returned -1 failed. */
const char *pandel_error(void);

/* ---- The connection. */

/* Connects to the server at path; NULL means $PANDEL_SOCKET when it is set
 * and not empty, else PANDEL_DEFAULT_SOCKET. The descriptor, or -1. */
int pandel_connect(const char *path);

/* Sends one frame: the command byte, length digits for length, and length
 * bytes of payload (payload may be NULL when length is 0). 0, or -1 when the
 * payload does not fit the length digits or the server has gone. */
int pandel_send(int fd, char command, const char *payload, size_t length);

/* Sends bytes as they are, for instance a frame of a builder below. 0 or -1. */
int pandel_send_bytes(int fd, const char *bytes, size_t length);

/* Waits up to timeout_ms (-1: for ever, 0: only what has arrived) for the
 * next packet and stores its type ('K', 'I' or 'C') in *type and its payload,
 * followed by a zero byte, in payload. 1: a packet; 0: the time ran out and
 * nothing was read; -1: the server closed the connection, the read failed,
 * the bytes are not a packet, or the payload (consumed, cut to fit) was
 * longer than capacity - 1. Once a packet has begun to arrive its rest is
 * waited for at least one second more, so that a packet the server wrote in
 * two pieces is not taken for a time-out. After -1 for anything but a cut
 * payload the stream is out of step: close the connection. */
int pandel_read_packet(int fd, char *type, char *payload, size_t capacity, int timeout_ms);

/* ---- Frames. Each builder writes the whole frame into frame (capacity
 * bytes; PANDEL_MAX_FRAME is always enough, no zero byte is added) and
 * returns its length, or returns -1 and writes nothing. */

/* Any command byte with any payload. */
int pandel_frame(char *frame, size_t capacity, char command, const char *payload, size_t length);

/* Screens. A screen text is the markup "disp\n<M...\n" / "notify\n..." with
 * an optional input marker "<i1\n"; a menu is lines separated by '\n' with
 * the optional prefixes "<Z", "<R", "<F". */
int pandel_frame_text(char *frame, size_t capacity, const char *screen);      /* 'T' */
int pandel_frame_full_text(char *frame, size_t capacity, const char *screen); /* 'w' */
int pandel_frame_menu(char *frame, size_t capacity, const char *menu);        /* 'M' */

enum pandel_input_screen {
    PANDEL_INPUT_PLAIN,      /* 'i' */
    PANDEL_INPUT_MASKED,     /* 'p' */
    PANDEL_INPUT_FULL,       /* 'I' */
    PANDEL_INPUT_FULL_MASKED /* 'P' */
};
/* Every input screen starts with digit entry. */
int pandel_frame_input(char *frame, size_t capacity, enum pandel_input_screen kind,
                       const char *screen);

enum pandel_input_method { PANDEL_METHOD_DTMF, PANDEL_METHOD_ALPHABET };
int pandel_frame_input_method(char *frame, size_t capacity,
                              enum pandel_input_method method); /* 'S' */
/* 'm': replaces the input and its shown copy (at most 187 characters). */
int pandel_frame_input_value(char *frame, size_t capacity, const char *value);
/* 'L': the last count (1..59) characters of the screen text become the input. */
int pandel_frame_take_input(char *frame, size_t capacity, int count);
/* 'G': ends the input; the server answers with an 'I' packet if it is not empty. */
int pandel_frame_give_input(char *frame, size_t capacity);
/* 't': moves the menu selection down by lines (0..0x7fffffff; 0 only redraws). */
int pandel_frame_scroll(char *frame, size_t capacity, long lines);

/* 'B': the status icons of the title bar. mute and pending call: value 1
 * shows the icon, 0 clears it; volume: 0..127 draws that level, -1 stops the
 * volume bar from being drawn. */
enum pandel_status_icon {
    PANDEL_ICON_MUTE = 2,
    PANDEL_ICON_VOLUME = 3,
    PANDEL_ICON_PENDING_CALL = 4
};
int pandel_frame_status_icon(char *frame, size_t capacity, enum pandel_status_icon icon, int value);
/* 'W': wallpaper and title bar, shown with the next frame write. */
int pandel_frame_wallpaper(char *frame, size_t capacity);

enum pandel_display_power {
    PANDEL_DISPLAY_LOCK,
    PANDEL_DISPLAY_UNLOCK,
    PANDEL_DISPLAY_ON,
    PANDEL_DISPLAY_OFF
};
int pandel_frame_display_power(char *frame, size_t capacity,
                               enum pandel_display_power power); /* 'o' */

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif
