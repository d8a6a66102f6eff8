#include "server/pandel.h"

#include "display/nb_window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/factory_reset.h"
#include "server/input_editor.h"
#include "server/keymap.h"
#include "server/screen.h"
#include "system/settings.h"

#include <fcntl.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
constexpr const char *source_name = "pandel";
constexpr int accept_retry_ms = 1000;

// Only tests and the simulator look the record up here; the server itself
// reaches it through the argument of every callback.
std::unique_ptr<pandel_ctx> live_server;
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

// Log lines name the function of the protocol they belong to (the read of
// the command byte, the command, the queueing of a packet), however the
// code is split into helpers: those names are what the board's log is
// searched for.
constexpr const char *callback_name = "uiconn_callback";
constexpr const char *command_name = "uiconn_process_cmd";
constexpr const char *queue_name = "uiconn_write_to_user";

// The length field reads like strtol: leading blanks, a sign, digits up to
// the first non-digit; no digits give 0. A minus sign names no length at
// all, not even in "-000": the result is -1.
long parse_length_field(const char *field) {
    const char *p = field;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '-')
        return -1;
    if (*p == '+')
        ++p;
    long value = 0;
    while (*p >= '0' && *p <= '9')
        value = value * 10 + (*p++ - '0');
    return value;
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

// One non-blocking read of what the frame still lacks in [buf, buf + want);
// a failure is logged under the given function's name.
read_result read_some(uiconn *conn, char *buf, std::size_t want, std::size_t &have,
                      const char *function) {
    long n = sock_read(conn->client_fd, buf + have, want - have);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return read_result::waiting;
        debug_log(1, function, source_name, __LINE__, "SYS ERROR: %m");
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
part read_part(uiconn *conn, char *buf, std::size_t want, std::size_t &have, const char *function) {
    switch (read_some(conn, buf, want, have, function)) {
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
        part p = read_part(conn, reinterpret_cast<char *>(&frame.command), 1, have, callback_name);
        if (p != part::complete)
            return p != part::closed;
        frame.stage = 1;
    }
    if (frame.stage == 1) {
        part p = read_part(conn, frame.length_field, 4, frame.length_have, command_name);
        if (p != part::complete)
            return p != part::closed;
        long length = parse_length_field(frame.length_field);
        if (length < 0) {
            // A negative length names no payload; the frame is dropped
            // after its five header bytes, before anything is allocated.
            debug_log(4, command_name, source_name, __LINE__,
                      "frame with the length field \"%.4s\" dropped", frame.length_field);
            reset_frame(frame);
            return true;
        }
        frame.payload_len = static_cast<std::size_t>(length);
        frame.payload.reset(new (std::nothrow) char[frame.payload_len + PAYLOAD_SLACK]());
        if (!frame.payload) {
            debug_log(2, command_name, source_name, __LINE__, "FAILED");
            reset_frame(frame);
            return true;
        }
        frame.stage = 2;
    }
    if (frame.payload_have < frame.payload_len) {
        part p = read_part(conn, frame.payload.get(), frame.payload_len, frame.payload_have,
                           command_name);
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
        conn->out_current.reset(static_cast<unsigned char *>(dataqueue_getnext(&conn->outq)));
        conn->out_sent = 0;
    }
    const unsigned char *element = conn->out_current.get();
    // Only output is watched while something waits, and each element holds
    // a whole packet: at least its type and four length digits.
    assert(element != nullptr);
    std::size_t length = element_length(element);
    assert(length >= 5 && length <= PACKET_BUFFER && conn->out_sent < length);
    assert(conn->out_bytes >= length - conn->out_sent);
    long n = sock_write(conn->client_fd, element + 2 + conn->out_sent, length - conn->out_sent);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n < 0) {
        debug_log(1, callback_name, source_name, __LINE__, "SYS ERROR: %m");
        conn->out_bytes -= length - conn->out_sent;
    } else {
        conn->out_sent += static_cast<std::size_t>(n);
        conn->out_bytes -= static_cast<std::size_t>(n);
    }
    if (n < 0 || conn->out_sent >= length) {
        conn->out_current.reset();
        conn->out_sent = 0;
    }
}

// Runs once the callback that found connections past their queue limit has
// returned: closes them as if their clients had gone.
void close_marked_connections(void *arg) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    for (uiconn *conn = ctx->active; conn;) {
        if (!conn->close_asap) {
            conn = conn->next;
            continue;
        }
        uiconn_close(conn);
        conn = ctx->active; // the list has changed under the walk
    }
}

// A packet that would take the connection past its limit: the client has
// stopped reading. It is cut off at once (nothing more is read from it or
// queued for it) and closed from the server's close timer.
void cut_off(uiconn *conn) {
    pandel_ctx *ctx = conn->server;
    debug_log(2, queue_name, source_name, __LINE__,
              "client on socket %d (pid %d) stopped reading: more than %zu bytes waiting, closed",
              conn->client_fd, sock_peer_pid(conn->client_fd), OUTQ_LIMIT);
    conn->close_asap = 1;
    unregister_sock(conn->client_fd, conn, uiconn_callback);
    if (ctx->close_timer == 0)
        ctx->close_timer = create_timer(0, ctx, close_marked_connections);
    start_timer(ctx->close_timer, 1);
}

} // namespace

pandel_ctx *pandel_server() {
    return live_server.get();
}

void pandel_set_observer(const pandel_observer *watcher) {
    observer = watcher;
}

int pandel_init() {
    // A record left by an earlier start is shut down first: its sockets and
    // timers must not outlive it.
    pandel_shutdown();
    live_server.reset(new (std::nothrow) pandel_ctx{});
    pandel_ctx *ctx = live_server.get();
    if (!ctx) {
        PANDEL_LOG(2, "FAILED");
        return -1;
    }
    ctx->kbd_fd = -1;

    int fd = unix_listen(-1, "/tmp/pandel.0", CLIENT_SOCKET_MODE);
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

    // Settings that cannot be read are said out loud, once: every setting
    // then reads as unset, and a factory reset could not carry the counters.
    char why[syscfg_detail_size];
    if (check_syscfg(syscfg_device, why, sizeof why) != syscfg_health::valid)
        PANDEL_LOG(2, "settings: %s %s; every setting reads as unset", syscfg_device, why);
    // A factory reset that a power cut ended is finished before anything
    // else runs, as it would have been.
    finish_factory_reset();

    // A keypad whose driver loads after the server starts is opened once it
    // appears, on the same one-second retry as a keypad lost later; the
    // timers, the dimming and the clients start as usual meanwhile, or the
    // phone would keep a dead keypad and a panel that never dims.
    if (pandel_keypad_open(ctx) < 0) {
        ctx->kbd_fd = -1;
        PANDEL_LOG(1, "SYS ERROR: %m");
        ctx->kbd_loss_logged = 1;
        pandel_keypad_retry(ctx);
    } else {
        ctx->kbd_seen = 1;
    }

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
    pandel_ctx *ctx = live_server.get();
    if (!ctx)
        return;
    while (ctx->active)
        uiconn_close(ctx->active);
    if (ctx->listen_fd > 0) {
        unregister_sock(ctx->listen_fd, ctx, pandel_listen_callback);
        dev_close(ctx->listen_fd);
    }
    if (ctx->kbd_fd >= 0) {
        unregister_sock(ctx->kbd_fd, ctx, pandel_keypad_callback);
        dev_close(ctx->kbd_fd);
    }
    // The timers outlive the record in the framework; none may fire for it.
    for (timer_handle t : {ctx->input_timer, ctx->backlight_timer, ctx->fcn_timer,
                           ctx->accept_timer, ctx->close_timer, ctx->kbd_timer})
        if (t != 0)
            stop_timer(t);
    live_server.reset();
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
    // The connection list and the socket's watch hold the record from here
    // on; uiconn_close takes it back and deletes it.
    std::unique_ptr<uiconn> owned(new (std::nothrow) uiconn{});
    if (!owned) {
        PANDEL_LOG(2, "FAILED");
        dev_close(fd);
        return;
    }
    uiconn *conn = owned.release();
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

int fill_packet(char type, const char *payload, std::unique_ptr<char[]> &result) {
    result.reset();
    std::size_t n = std::strlen(payload);
    if (n > MAX_PACKET_PAYLOAD)
        return -1;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[PACKET_BUFFER]);
    if (!buf)
        return -1;
    buf[0] = type;
    // The four length digits, as "%04zu" writes them (n < 10,000), without
    // snprintf: it would cost more than the rest of a key's packet.
    std::size_t digits = n;
    for (int i = 4; i >= 1; --i, digits /= 10)
        buf[i] = static_cast<char>('0' + digits % 10);
    std::memcpy(buf.get() + 5, payload, n);
    buf[5 + n] = '\0';
    result = std::move(buf);
    return static_cast<int>(n + 5);
}

int uiconn_write_to_user(uiconn *conn, std::unique_ptr<char[]> packet, int length) {
    if (!packet || length <= 0 || static_cast<std::size_t>(length) > PACKET_BUFFER ||
        conn->close_asap)
        return -1;
    if (conn->out_bytes + static_cast<std::size_t>(length) > OUTQ_LIMIT) {
        cut_off(conn);
        return -1;
    }
    const auto size = static_cast<std::size_t>(length);
    std::unique_ptr<unsigned char[]> element(new (std::nothrow) unsigned char[size + 2]);
    if (!element) {
        PANDEL_LOG(2, "FAILED");
        return -1;
    }
    element[0] = static_cast<unsigned char>(length & 0xff);
    element[1] = static_cast<unsigned char>((length >> 8) & 0xff);
    std::memcpy(element.get() + 2, packet.get(), size);
    if (dataqueue_add(&conn->outq, element.get()) < 0) {
        PANDEL_LOG(2, "FAILED");
        return -1;
    }
    // The queue owns it now.
    static_cast<void>(element.release());
    conn->out_bytes += size;
    // While packets are pending only output is watched, so the client's
    // next frames wait until its queue has drained.
    register_sock(conn->client_fd, EVENT_OUT, conn, uiconn_callback);
    if (observer && observer->packet)
        observer->packet(conn, packet.get(), size);
    return 0;
}

void uiconn_send(uiconn *conn, char type, const char *payload) {
    std::unique_ptr<char[]> packet;
    int n = fill_packet(type, payload, packet);
    if (n > 0)
        uiconn_write_to_user(conn, std::move(packet), n);
}

void free_dataqueue(uiconn *conn) {
    conn->out_current.reset();
    conn->out_sent = 0;
    conn->out_bytes = 0;
    std::unique_ptr<unsigned char[]> element;
    while (!dataqueue_is_empty(&conn->outq))
        element.reset(static_cast<unsigned char *>(dataqueue_getnext(&conn->outq)));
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
    // Out of the list and unwatched: the record is deleted here.
    const std::unique_ptr<uiconn> owned(conn);
    resume_accepting(ctx);
}

} // namespace pandel
