#include "display/nb_window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/input_editor.h"
#include "server/keymap.h"
#include "server/menu.h"
#include "server/pandel.h"
#include "server/screen.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
constexpr const char *source_name = "pandel";

// "key event 0x%02x\n" on standard output, put together here: printf would
// cost more than the rest of the key's handling on the board.
void trace_key_event(unsigned char raw) {
    static const char hex[] = "0123456789abcdef";
    char line[] = "key event 0x00\n";
    line[12] = hex[raw >> 4];
    line[13] = hex[raw & 0xF];
    log_stream_write(1, line, sizeof line - 1);
}

void send_key(uiconn *conn, unsigned char ch) {
    const char payload[2] = {static_cast<char>(ch), '\0'};
    uiconn_send(conn, 'K', payload);
}

void send_menu_choice(uiconn *conn) {
    char payload[16];
    std::snprintf(payload, sizeof payload, "%d", menu_choice(conn->text.get(), conn->sel_pos));
    uiconn_send(conn, 'C', payload);
}

// 'S' and 'Y' end the field: its text goes out as the input, or, when it is
// empty, the key itself is reported.
void finish_input(pandel_ctx *ctx, uiconn *conn, unsigned char ch) {
    const char *text = commit_input(conn);
    std::unique_ptr<char[]> packet;
    int n;
    if (text && text[0] != '\0') {
        n = fill_packet('I', text, packet);
    } else {
        const char key[2] = {static_cast<char>(ch), '\0'};
        n = fill_packet('K', key, packet);
    }
    if (n <= 0)
        return;
    uiconn_write_to_user(conn, std::move(packet), n);
    pandel_update_screen(ctx);
}

void edit_input(pandel_ctx *ctx, uiconn *conn, unsigned char ch) {
    if (process_input_key(conn, ch) != 0)
        pandel_update_screen(ctx);
    if (ch == 'M' || ch == 'B')
        stop_timer(ctx->input_timer);
    // '#' has just sent the dialled number as the input; a key packet for it
    // would make the client dial twice.
    if (ch == '#' && conn->input_method == INPUT_DTMF && conn->input && conn->input[0] != '\0') {
        trace_out(" Filter the # in dial \n ");
        return;
    }
    send_key(conn, ch);
}

} // namespace

void pandel_keypad_callback(void *arg, int events) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    turn_on_backlight(ctx);
    if (!(events & EVENT_IN))
        return;
    unsigned char raw = 0;
    ssize_t n = dev_read(ctx->kbd_fd, &raw, 1);
    if (n < 0) {
        int err = errno;
        PANDEL_LOG(1, "SYS ERROR: %m");
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return;
    }
    if (n <= 0) {
        // An ended stream stays readable, so watching it would run this
        // callback on every pass of the loop; a failed one may never recover
        // on the same descriptor. Either way the keypad is closed and opened
        // again on a timer, so that a spurious end costs a second of keys,
        // not the keypad.
        unregister_sock(ctx->kbd_fd, ctx, pandel_keypad_callback);
        if (ctx->kbd_fd >= 0)
            dev_close(ctx->kbd_fd);
        ctx->kbd_fd = -1;
        if (!ctx->kbd_loss_logged)
            PANDEL_LOG(2, "keypad closed, opening it again every second");
        ctx->kbd_loss_logged = 1;
        pandel_keypad_retry(ctx);
        return;
    }
    // A key read: a later loss is a new one, worth its own lines.
    ctx->kbd_loss_logged = 0;
    ctx->kbd_return_logged = 0;
    turn_on_oled();
    trace_key_event(raw);
    pandel_process_input(ctx, raw);
}

int pandel_keypad_open(pandel_ctx *ctx) {
    int fd = dev_open("/dev/kbd", O_RDONLY);
    if (fd < 0)
        return -1;
    ctx->kbd_fd = fd;
    register_sock(fd, EVENT_IN, ctx, pandel_keypad_callback);
    return 0;
}

void pandel_keypad_retry(pandel_ctx *ctx) {
    if (ctx->kbd_timer == 0)
        ctx->kbd_timer = create_timer(KEYPAD_REOPEN_MS, ctx, pandel_keypad_reopen);
    if (!timer_running(ctx->kbd_timer))
        start_timer(ctx->kbd_timer, 2);
}

void pandel_keypad_reopen(void *arg) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    if (ctx->kbd_fd < 0 && pandel_keypad_open(ctx) < 0)
        return; // the loss has been logged; the next second tries again
    stop_timer(ctx->kbd_timer);
    // A keypad that opens and ends again at once (its driver keeps giving
    // nothing) is tried every second without a line each time.
    if (!ctx->kbd_return_logged)
        PANDEL_LOG(4, ctx->kbd_seen ? "keypad open again" : "keypad open");
    ctx->kbd_return_logged = 1;
    ctx->kbd_seen = 1;
}

void pandel_process_input(pandel_ctx *ctx, unsigned char raw) {
    if (!ctx->active) {
        // The map never sees this event. Should it be a press of key 3, its
        // release may reach the map once a client is connected; it must not
        // be measured from an older press.
        if ((raw & 0x7f) == 3)
            keymap().key3_press_seen = 0;
        return;
    }
    unsigned char ch = keycode_nimbrel(ctx, raw);
    if (ch == 0)
        return;

    uiconn *conn = ctx->active;
    const int mode = conn->mode;
    switch (ch) {
    case 'R':
        stop_timer(ctx->input_timer);
        if (ctx->primary)
            send_key(ctx->primary, 'R');
        return;
    case 'S':
        if (mode == UI_MODE_MENU)
            send_menu_choice(conn);
        else if (is_input_mode(mode))
            finish_input(ctx, conn, ch);
        else
            send_key(conn, ch);
        return;
    case 'Y':
        if (is_input_mode(mode))
            finish_input(ctx, conn, ch);
        else
            send_key(conn, ch);
        return;
    case 'z':
        send_key(conn, ch);
        return;
    default:
        if (is_input_mode(mode))
            edit_input(ctx, conn, ch);
        else
            send_key(conn, ch);
        return;
    }
}

} // namespace pandel
