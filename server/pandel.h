// The server record, the client connections and the entry points of the
// server core: start-up, connections and their output queues, the command
// set, key dispatch, the input editor and the menu selection.
#pragma once

#include "platform/framework.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pandel {

// Screen modes of a connection.
constexpr int UI_MODE_MENU = 1;
constexpr int UI_MODE_TEXT = 2;
constexpr int UI_MODE_INPUT = 4;
constexpr int UI_MODE_MASKED_INPUT = 5;
constexpr int UI_MODE_FULL_INPUT = 6;
constexpr int UI_MODE_FULL_MASKED_INPUT = 7;
constexpr int UI_MODE_FULL_TEXT = 8;

// Input methods.
constexpr int INPUT_DTMF = 1;
constexpr int INPUT_ALPHABET = 2;

constexpr int PAGE_COLUMNS = 26;
constexpr int PAGE_ROWS = 7;
constexpr int PAGE_CELLS = PAGE_COLUMNS * PAGE_ROWS; // 182
constexpr std::size_t INPUT_SIZE = 188;
constexpr std::size_t PACKET_BUFFER = 4096;
constexpr std::size_t MAX_PACKET_PAYLOAD = 4089;
// A frame's payload gets this much zeroed room behind it, so that every
// payload reads as a terminated text.
constexpr std::size_t PAYLOAD_SLACK = 128;
// The most a connection may have waiting to be written: its queued packets
// and the rest of the one being written. A screen exchange needs a few
// packets of at most 4094 bytes; 64 KiB is sixteen of the largest or some
// 10,000 key packets, and it only starts to fill once the client's socket
// buffer is full too. A client that lets it fill has stopped reading and is
// closed as if it had gone.
constexpr std::size_t OUTQ_LIMIT = 64 * 1024;
// The mode of the client socket's file, whatever the process's umask: the
// programs of the phone that drive the panel run as its owner or its group.
constexpr int CLIENT_SOCKET_MODE = 0660;
// A keypad whose stream ended or failed is opened again this often.
constexpr int KEYPAD_REOPEN_MS = 1000;

inline bool is_input_mode(int mode) {
    return mode >= UI_MODE_INPUT && mode <= UI_MODE_FULL_MASKED_INPUT;
}
inline bool is_masked_mode(int mode) {
    return mode == UI_MODE_MASKED_INPUT || mode == UI_MODE_FULL_MASKED_INPUT;
}
inline bool is_full_screen_mode(int mode) {
    return mode >= UI_MODE_FULL_INPUT && mode <= UI_MODE_FULL_TEXT;
}

struct uiconn;

struct pandel_ctx {
    int listen_fd;
    char page[PAGE_CELLS];
    int kbd_fd;
    timer_handle input_timer;
    timer_handle backlight_timer;
    timer_handle fcn_timer;
    int lcd_backlight;
    uiconn *active;
    uiconn *primary;

    // Out of descriptors, accept() fails while the listening socket stays
    // readable: accepting pauses until a connection closes or this timer
    // expires, so that the loop does not spin.
    timer_handle accept_timer;
    int accept_paused;

    // Connections past their output queue limit are closed from this timer,
    // once the callback that queued the packet has returned: the sender may
    // still hold the connection.
    timer_handle close_timer;

    // The keypad lost (kbd_fd -1), or missing at start-up, is opened on
    // kbd_timer once a second. Its loss is logged once, and its return once,
    // until a key is read again; kbd_seen tells a keypad that opens again
    // from one that opens for the first time.
    timer_handle kbd_timer;
    int kbd_loss_logged;
    int kbd_return_logged;
    int kbd_seen;
};

// A command frame that has not fully arrived yet: the command byte, then
// four length digits, then the payload. Only the frame's owner waits for it.
struct pending_frame {
    int stage; // 0: nothing read, 1: reading the length, 2: reading the payload
    unsigned char command;
    char length_field[5];
    std::size_t length_have;
    std::unique_ptr<char[]> payload; // payload length + PAYLOAD_SLACK, zeroed
    std::size_t payload_len;
    std::size_t payload_have;
};

struct uiconn {
    pandel_ctx *server;
    int client_fd;
    char page[PAGE_CELLS];
    // The packets waiting to be written, oldest first. Each element is an
    // array of unsigned char that the queue owns (released from its
    // unique_ptr when queued, taken back into one when it leaves): two bytes
    // of packet length (low byte first, 1 to PACKET_BUFFER), then the
    // packet. The writer takes an element as out_current; free_dataqueue
    // deletes the rest.
    dataqueue outq;
    int mode;
    std::unique_ptr<char[]> text;        // payload length + PAYLOAD_SLACK bytes
    std::size_t text_size;               //   its size
    std::unique_ptr<char[]> shown_input; // payload length + PAYLOAD_SLACK bytes
    std::size_t shown_input_size;        //   its size
    int page_pos;
    int sel_pos;
    int cursor;
    std::uint8_t input_len;
    std::unique_ptr<char[]> input; // INPUT_SIZE bytes
    char last_key;
    int input_method;
    uiconn *next;

    pending_frame frame;
    // The queue element being written and how many of its packet bytes are
    // out: a packet cut short by a full socket is finished before the next
    // one starts.
    std::unique_ptr<unsigned char[]> out_current;
    std::size_t out_sent;
    // Packet bytes waiting: the queued packets and the rest of out_current.
    std::size_t out_bytes;
    // Past its queue limit: nothing more is queued or read, and the
    // connection is closed by the server's close_timer.
    int close_asap;
};

int pandel_init();
int pandel_main(int argc, char **argv);

// Connections and the output queue.
void pandel_listen_callback(void *ctx, int events);
void pandel_new_connection(pandel_ctx *ctx, int fd);
void uiconn_callback(void *conn, int events);
// Builds a packet (type, four length digits, the payload up to its zero
// byte) in a new buffer of PACKET_BUFFER bytes in result, which the caller
// hands on to uiconn_write_to_user. Returns the packet's length, or -1
// (result left empty) when the payload is over MAX_PACKET_PAYLOAD bytes or
// memory runs out.
int fill_packet(char type, const char *payload, std::unique_ptr<char[]> &result);
// Queues length bytes of packet for conn, which takes the packet over: it
// is copied into a queue element, or dropped (-1) when conn is being
// closed, its queue is full or memory runs out.
int uiconn_write_to_user(uiconn *conn, std::unique_ptr<char[]> packet, int length);
// Deletes every queued element and the one being written.
void free_dataqueue(uiconn *conn);
void uiconn_close(uiconn *conn);
// Sends a packet of type and payload to conn: fill_packet, then queue it.
void uiconn_send(uiconn *conn, char type, const char *payload);

// Carries out a complete frame (command byte and payload of payload_len
// bytes in a buffer of payload_len + PAYLOAD_SLACK zeroed bytes, which the
// command takes over).
void uiconn_process_cmd(uiconn *conn, unsigned char command, std::unique_ptr<char[]> payload,
                        std::size_t payload_len);

// The live server record, or nullptr before pandel_init; for tests and the
// simulator, which look at the state the callbacks are handed.
pandel_ctx *pandel_server();
// Forgets the server: closes its connections and descriptors, frees it.
void pandel_shutdown();

// Watchers of the client traffic (the simulator's protocol trace). Each is
// called after the server has taken the step, with the connection list as
// it stands then; the server never depends on them. Null members are
// skipped; a null observer stops the calls.
struct pandel_observer {
    void (*connected)(const uiconn *conn);
    // A whole frame, before it is carried out.
    void (*command)(const uiconn *conn, unsigned char command, const char *payload,
                    std::size_t length);
    // A packet taken into the output queue: type byte, length digits, payload.
    void (*packet)(const uiconn *conn, const char *packet, std::size_t length);
    // The connection is off the list but not yet freed.
    void (*closed)(const uiconn *conn);
};
void pandel_set_observer(const pandel_observer *observer);

} // namespace pandel
