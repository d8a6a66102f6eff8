#include "server/pandel.h"

#include "display/nb_window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/input_editor.h"
#include "server/keymap.h"
#include "server/screen.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pandel {

namespace {

constexpr const char *source_name = "pandel";
constexpr int accept_retry_ms = 1000;

// Only tests and the simulator look the record up here; the server itself
// reaches it through the argument of every callback.
pandel_ctx *live_server = nullptr;
const pandel_observer *observer = nullptr;

void resume_accepting(pandel_ctx *ctx) {
    if (!ctx->accept_paused)
        return;
    ctx->accept_paused = 0;
    stop_timer(ctx->accept_timer);
    register_sock(ctx->listen_fd, EVENT_IN, ctx, pandel_listen_callback);
}

void accept_retry(void *arg) {
    resume_accepting(static_cast<pandel_ctx *>(arg));
}

// Out of descriptors the listening socket stays readable; stop watching it
// until a connection closes or a second has passed.
void pause_accepting(pandel_ctx *ctx) {
    if (ctx->accept_timer == 0)
        ctx->accept_timer = create_timer(accept_retry_ms, ctx, accept_retry);
    unregister_sock(ctx->listen_fd, ctx, pandel_listen_callback);
    ctx->accept_paused = 1;
    start_timer(ctx->accept_timer, 1);
}

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The length field reads like strtol: leading blanks, a sign, digits up to
// the first non-digit; no digits give 0.
long parse_length_field(const char *field) {
    const char *p = field;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + (*p++ - '0');
    return negative ? -value : value;
}

void reset_frame(pending_frame &frame) {
    frame.stage = 0;
    frame.command = 0;
    std::memset(frame.length_field, 0, sizeof frame.length_field);
    frame.length_have = 0;
    frame.payload.reset();
    frame.payload_len = 0;
    frame.payload_have = 0;
}

enum class read_result { complete, waiting, closed, failed };

// One non-blocking read of what the frame still lacks in [buf, buf + want).
read_result read_some(uiconn *conn, char *buf, std::size_t want, std::size_t &have) {
    long n = sock_read(conn->client_fd, buf + have, want - have);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return read_result::waiting;
        PANDEL_LOG(1, "SYS ERROR: %m");
        return read_result::failed;
    }
    if (n == 0)
        return read_result::closed;
    have += static_cast<std::size_t>(n);
    return have == want ? read_result::complete : read_result::waiting;
}

enum class part { complete, waiting, closed };

// Reads more of one part of the frame (the command byte, the length digits
// or the payload). A failed read drops the frame; a closed peer closes the
// connection.
part read_part(uiconn *conn, char *buf, std::size_t want, std::size_t &have) {
    switch (read_some(conn, buf, want, have)) {
    case read_result::complete:
        return part::complete;
    case read_result::closed:
        uiconn_close(conn);
        return part::closed;
    case read_result::failed:
        reset_frame(conn->frame);
        return part::waiting;
    case read_result::waiting:
        break;
    }
    return part::waiting;
}

// Reads as much of the current frame as has arrived and carries the frame
// out once it is whole. Returns false when the connection was closed.
bool read_frame(uiconn *conn) {
    pending_frame &frame = conn->frame;
    if (frame.stage == 0) {
        std::size_t have = 0;
        part p = read_part(conn, reinterpret_cast<char *>(&frame.command), 1, have);
        if (p != part::complete)
            return p != part::closed;
        frame.stage = 1;
    }
    if (frame.stage == 1) {
        part p = read_part(conn, frame.length_field, 4, frame.length_have);
        if (p != part::complete)
            return p != part::closed;
        long length = parse_length_field(frame.length_field);
        if (length < 0) {
            // A negative length names no payload; the frame is dropped
            // after its five header bytes.
            PANDEL_LOG(4, "frame '%c' with length %ld dropped", frame.command, length);
            reset_frame(frame);
            return true;
        }
        frame.payload_len = static_cast<std::size_t>(length);
        frame.payload.reset(new (std::nothrow) char[frame.payload_len + PAYLOAD_SLACK]());
        if (!frame.payload) {
            PANDEL_LOG(2, "FAILED");
            reset_frame(frame);
            return true;
        }
        frame.stage = 2;
    }
    if (frame.payload_have < frame.payload_len) {
        part p = read_part(conn, frame.payload.get(), frame.payload_len, frame.payload_have);
        if (p != part::complete)
            return p != part::closed;
    }
    unsigned char command = frame.command;
    std::unique_ptr<char[]> payload = std::move(frame.payload);
    std::size_t length = frame.payload_len;
    reset_frame(frame);
    if (observer && observer->command)
        observer->command(conn, command, payload.get(), length);
    uiconn_process_cmd(conn, command, std::move(payload), length);
    return true;
}

std::size_t element_length(const unsigned char *element) {
    return static_cast<std::size_t>(element[0]) | static_cast<std::size_t>(element[1]) << 8;
}

// Writes (the rest of) the oldest packet; a failed write drops it.
void write_one_packet(uiconn *conn) {
    if (!conn->out_current) {
        conn->out_current = static_cast<unsigned char *>(dataqueue_getnext(&conn->outq));
        conn->out_sent = 0;
    }
    unsigned char *element = conn->out_current;
    std::size_t length = element_length(element);
    long n = sock_write(conn->client_fd, element + 2 + conn->out_sent, length - conn->out_sent);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0)
        PANDEL_LOG(1, "SYS ERROR: %m");
    else
        conn->out_sent += static_cast<std::size_t>(n);
    if (n < 0 || conn->out_sent >= length) {
        std::free(element);
        conn->out_current = nullptr;
        conn->out_sent = 0;
    }
}

} // namespace

pandel_ctx *pandel_server() {
    return live_server;
}

void pandel_set_observer(const pandel_observer *watcher) {
    observer = watcher;
}

int pandel_init() {
    auto *ctx = new (std::nothrow) pandel_ctx{};
    if (!ctx) {
        PANDEL_LOG(2, "FAILED");
        return -1;
    }
    live_server = ctx;

    int fd = unix_listen(-1, "/tmp/pandel.0");
    if (fd < 0) {
        PANDEL_LOG(2, "FAILED");
        return -1;
    }
    ctx->listen_fd = fd;
    register_sock(fd, EVENT_IN, ctx, pandel_listen_callback);

    std::memset(ctx->page, 0, sizeof ctx->page);
    ctx->active = nullptr;
    ctx->primary = nullptr;

    nb_windows_init();

    ctx->kbd_fd = dev_open("/dev/kbd", O_RDONLY);
    if (ctx->kbd_fd < 0) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    register_sock(ctx->kbd_fd, EVENT_IN, ctx, pandel_keypad_callback);

    ctx->input_timer = create_timer(1000, ctx, char_input);
    oled_timer_init();

    // Only the exact texts "1" and "0" create the backlight timer; with "0"
    // it exists but the backlight is never switched.
    const char *lcd = getsyscfg("LCD");
    ctx->lcd_backlight = 0;
    if (lcd && std::strcmp(lcd, "1") == 0) {
        ctx->lcd_backlight = 1;
        ctx->backlight_timer = create_timer(30000, ctx, backlight_timer_expired);
    } else if (lcd && std::strcmp(lcd, "0") == 0) {
        ctx->backlight_timer = create_timer(30000, ctx, backlight_timer_expired);
    }

    ctx->fcn_timer = create_timer(1500, ctx, fcn_pressed_timeout);
    return 0;
}

void pandel_shutdown() {
    pandel_ctx *ctx = live_server;
    if (!ctx)
        return;
    while (ctx->active)
        uiconn_close(ctx->active);
    if (ctx->listen_fd > 0) {
        unregister_sock(ctx->listen_fd, ctx, pandel_listen_callback);
        dev_close(ctx->listen_fd);
    }
    if (ctx->kbd_fd > 0)
        dev_close(ctx->kbd_fd);
    delete ctx;
    live_server = nullptr;
}

void pandel_listen_callback(void *arg, int events) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    if (!(events & EVENT_IN))
        return;
    int fd = sock_accept(ctx->listen_fd);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return;
        PANDEL_LOG(1, "SYS ERROR: %m");
        if (out_of_descriptors(errno))
            pause_accepting(ctx);
        return;
    }
    pandel_new_connection(ctx, fd);
}

void pandel_new_connection(pandel_ctx *ctx, int fd) {
    auto *conn = new (std::nothrow) uiconn{};
    if (!conn) {
        PANDEL_LOG(2, "FAILED");
        dev_close(fd);
        return;
    }
    if (!ctx->primary)
        ctx->primary = conn;
    conn->next = ctx->active;
    // A multi-tap letter pending on the connection that loses the screen
    // stays pending there, uncommitted.
    if (ctx->input_timer)
        stop_timer(ctx->input_timer);
    ctx->active = conn;
    conn->server = ctx;
    conn->client_fd = fd;
    register_sock(fd, EVENT_IN, conn, uiconn_callback);
    if (observer && observer->connected)
        observer->connected(conn);
}

void uiconn_callback(void *arg, int events) {
    auto *conn = static_cast<uiconn *>(arg);
    if (events & EVENT_IN) {
        if (!read_frame(conn))
            return;
    }
    if (events & EVENT_OUT) {
        if (!conn->out_current && dataqueue_is_empty(&conn->outq)) {
            register_sock(conn->client_fd, EVENT_IN, conn, uiconn_callback);
            return;
        }
        write_one_packet(conn);
    }
    if (events & EVENT_ERR)
        uiconn_close(conn);
}

int fill_packet(char type, const char *payload, char **result) {
    auto *buf = static_cast<char *>(std::malloc(PACKET_BUFFER));
    if (!buf)
        return -1;
    std::size_t n = std::strlen(payload);
    if (n > MAX_PACKET_PAYLOAD) {
        std::free(buf);
        return -1;
    }
    buf[0] = type;
    std::snprintf(buf + 1, 5, "%04zu", n);
    std::memcpy(buf + 5, payload, n);
    buf[5 + n] = '\0';
    *result = buf;
    return static_cast<int>(n + 5);
}

int uiconn_write_to_user(uiconn *conn, char *packet, int length) {
    if (length <= 0 || static_cast<std::size_t>(length) > PACKET_BUFFER) {
        std::free(packet);
        return -1;
    }
    auto *element = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(length) + 4));
    if (!element) {
        PANDEL_LOG(2, "FAILED");
        std::free(packet);
        return -1;
    }
    element[0] = static_cast<unsigned char>(length & 0xff);
    element[1] = static_cast<unsigned char>((length >> 8) & 0xff);
    std::memcpy(element + 2, packet, static_cast<std::size_t>(length));
    if (dataqueue_add(&conn->outq, element) < 0) {
        PANDEL_LOG(2, "FAILED");
        std::free(element);
        std::free(packet);
        return -1;
    }
    // While packets are pending only output is watched, so the client's
    // next frames wait until its queue has drained.
    register_sock(conn->client_fd, EVENT_OUT, conn, uiconn_callback);
    if (observer && observer->packet)
        observer->packet(conn, packet, static_cast<std::size_t>(length));
    std::free(packet);
    return 0;
}

void uiconn_send(uiconn *conn, char type, const char *payload) {
    char *packet = nullptr;
    int n = fill_packet(type, payload, &packet);
    if (n > 0)
        uiconn_write_to_user(conn, packet, n);
}

void free_dataqueue(uiconn *conn) {
    std::free(conn->out_current);
    conn->out_current = nullptr;
    conn->out_sent = 0;
    while (!dataqueue_is_empty(&conn->outq))
        std::free(dataqueue_getnext(&conn->outq));
    dataqueue_empty(&conn->outq);
}

void uiconn_close(uiconn *conn) {
    pandel_ctx *ctx = conn->server;
    if (ctx->input_timer)
        stop_timer(ctx->input_timer);
    unregister_sock(conn->client_fd, conn, uiconn_callback);
    dev_close(conn->client_fd);
    conn->client_fd = -1;

    if (ctx->active == conn) {
        ctx->active = conn->next;
    } else {
        for (uiconn *p = ctx->active; p; p = p->next) {
            if (p->next == conn) {
                p->next = conn->next;
                break;
            }
        }
    }
    // The next client to connect becomes primary; primary never outlives
    // its connection.
    if (ctx->primary == conn || !ctx->active)
        ctx->primary = nullptr;
    if (observer && observer->closed)
        observer->closed(conn);
    if (ctx->active)
        oled_refresh(ctx);

    free_dataqueue(conn);
    delete conn;
    resume_accepting(ctx);
}

} // namespace pandel
