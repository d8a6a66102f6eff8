#include "server/input_editor.h"

#include "display/nb_window.h"
#include "platform/framework.h"
#include "server/pandel.h"
#include "server/screen.h"

#include <cstdio>
#include <cstring>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
constexpr const char *source_name = "pandel";

// A character is stored only while input_len is at most this: 60 characters,
// well inside the 188 bytes of input.
constexpr std::size_t stored_limit = 59;
// Longest raw text that still takes a key: 32 digits, or 48 letters plus
// the pending one.
constexpr std::size_t dtmf_text_limit = 31;
constexpr std::size_t alphabet_text_limit = 47;

constexpr unsigned char delete_key = 'C';
constexpr unsigned char delete_released = 193;
// 'B' takes part in multi-tap entry without being shown.
constexpr unsigned char unshown_key = 'B';

bool is_editor_key(unsigned char key) {
    return (key >= '0' && key <= '9') || key == '*' || key == '#' || key == unshown_key;
}

unsigned char pending_of(const uiconn *conn) {
    return static_cast<unsigned char>(conn->last_key);
}

// The raw text ends at the first zero byte of input.
std::size_t raw_length(const uiconn *conn) {
    return strnlen(conn->input.get(), INPUT_SIZE);
}

std::size_t shown_length(const uiconn *conn) {
    return strnlen(conn->shown_input.get(), conn->shown_input_size);
}

// One more character and its terminator must fit the shown copy.
bool shown_has_room(const uiconn *conn) {
    return shown_length(conn) + 1 < conn->shown_input_size;
}

void shown_append(uiconn *conn, char ch) {
    std::size_t len = shown_length(conn);
    conn->shown_input[len] = ch;
    conn->shown_input[len + 1] = '\0';
}

void shown_replace_last(uiconn *conn, char ch) {
    std::size_t len = shown_length(conn);
    if (len > 0)
        conn->shown_input[len - 1] = ch;
}

void shown_drop_last(uiconn *conn) {
    std::size_t len = shown_length(conn);
    if (len > 0)
        conn->shown_input[len - 1] = '\0';
}

// Both trace lines name the editor's entry point, where they are written.
void trace_shown(const uiconn *conn, int line) {
    debug_log(3, "process_input_key", source_name, line, "CHECK POINT");
    trace_err("%s():%d: stext=%s\n", "process_input_key", line, conn->shown_input.get());
}

int dtmf_key(uiconn *conn, unsigned char key) {
    pandel_ctx *ctx = conn->server;
    stop_timer(ctx->input_timer);
    if (key == '#') {
        const char *text = commit_input(conn);
        if (text[0] == '\0')
            return 1;
        std::unique_ptr<char[]> packet;
        int n = fill_packet('I', text, packet);
        if (n > 0 && uiconn_write_to_user(conn, std::move(packet), n) == 0)
            pandel_update_screen(ctx);
        return 1;
    }
    if (key == unshown_key)
        return 1;
    if (conn->input_len > stored_limit || raw_length(conn) > dtmf_text_limit ||
        !shown_has_room(conn))
        return 1;
    conn->input[conn->input_len] = static_cast<char>(key);
    shown_append(conn, is_masked_mode(conn->mode) ? 'X' : static_cast<char>(key));
    conn->input_len++;
    return 1;
}

int alphabet_key(uiconn *conn, unsigned char key) {
    pandel_ctx *ctx = conn->server;
    const unsigned char pending = pending_of(conn);
    const int repeated = same_key(key, pending);
    trace_err("key='%c' lastchar='%c' same_key=%d\n", key, pending, repeated);
    if (raw_length(conn) > alphabet_text_limit)
        return 1;

    if (repeated == 1) {
        conn->last_key = static_cast<char>(get_next_char(key, pending));
        shown_replace_last(conn, conn->last_key);
        trace_shown(conn, __LINE__);
        pandel_update_screen(ctx);
        stop_timer(ctx->input_timer);
        start_timer(ctx->input_timer, 1);
        return 0;
    }

    if (conn->input_len > stored_limit)
        return 1;
    // A character the shown copy cannot hold is not taken at all, so that
    // the screen never hides part of what is sent.
    if (key != unshown_key && !shown_has_room(conn))
        return 1;
    if (pending != 0) {
        stop_timer(ctx->input_timer);
        char_input(ctx);
    }
    conn->last_key = static_cast<char>(key);
    if (key != unshown_key)
        shown_append(conn, static_cast<char>(key));
    trace_shown(conn, __LINE__);
    pandel_update_screen(ctx);
    start_timer(ctx->input_timer, 1);
    return 1;
}

// A delete while a multi-tap character is pending takes back that character
// only: it has not reached input, so the committed characters stay as they
// are, and the shown copy goes on being the committed characters followed
// by the (now no) pending one.
void delete_pending(uiconn *conn) {
    pandel_ctx *ctx = conn->server;
    stop_timer(ctx->input_timer);
    if (pending_of(conn) != unshown_key)
        shown_drop_last(conn);
    conn->last_key = 0;
    conn->cursor--;
    start_timer(ctx->input_timer, 1);
}

void delete_key_pressed(uiconn *conn) {
    if (pending_of(conn) != 0) {
        delete_pending(conn);
        return;
    }
    if (conn->input_len == 0)
        return;
    pandel_ctx *ctx = conn->server;
    stop_timer(ctx->input_timer);
    const std::size_t committed = conn->input_len;
    shown_drop_last(conn);
    if (shown_length(conn) > committed)
        conn->shown_input[committed] = '\0';
    // The deleted character stays in input beyond the raw text's count and
    // still counts towards the limits until it is overwritten or the field
    // is sent.
    conn->input_len--;
    conn->cursor--;
    // The expiry finds nothing pending and only refreshes; letting go of the
    // key within the second (code 193) stops it first.
    start_timer(ctx->input_timer, 1);
}

} // namespace

const char *const key_letters[12] = {
    "1",       "0+-",       "2abcABC", "3defDEF",   "4ghiGHI", "5jklJKL",
    "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ", "#@%&",    "*.,!?: ",
};

int same_key(unsigned char key, unsigned char pending) {
    if (pending == key)
        return 1;
    if (pending == 0)
        return 0;
    for (const char *letters : key_letters) {
        if (static_cast<unsigned char>(letters[0]) != key)
            continue;
        return std::strchr(letters, pending) != nullptr ? 1 : 0;
    }
    return 0;
}

unsigned char get_next_char(unsigned char key, unsigned char pending) {
    if (pending == 0)
        return key;
    for (const char *letters : key_letters) {
        const char *at = std::strchr(letters, pending);
        if (at == nullptr)
            continue;
        return static_cast<unsigned char>(at[1] != '\0' ? at[1] : letters[0]);
    }
    return 0;
}

int process_input_key(uiconn *conn, unsigned char key) {
    if (key == delete_released) {
        stop_timer(conn->server->input_timer);
        return 1;
    }
    // Input screens always have both copies; any other screen has nothing
    // to edit.
    if (!conn->input || !conn->shown_input || conn->shown_input_size == 0)
        return 1;
    if (key == delete_key) {
        delete_key_pressed(conn);
        return 1;
    }
    if (!is_editor_key(key))
        return 1;
    if (conn->input_method == INPUT_DTMF)
        return dtmf_key(conn, key);
    if (conn->input_method == INPUT_ALPHABET)
        return alphabet_key(conn, key);
    return 1;
}

void char_input(void *arg) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    uiconn *conn = ctx->active;
    if (!conn)
        return;
    if (conn->input_len <= stored_limit) {
        const unsigned char pending = pending_of(conn);
        if (pending != 0 && conn->input) {
            conn->input[conn->input_len] = static_cast<char>(pending);
            conn->input_len++;
            if (is_masked_mode(conn->mode) && conn->shown_input)
                shown_replace_last(conn, 'X');
        }
        conn->last_key = 0;
    }
    pandel_update_screen(ctx);
}

const char *commit_input(uiconn *conn) {
    if (conn->input_method == INPUT_ALPHABET) {
        pandel_ctx *ctx = conn->server;
        stop_timer(ctx->input_timer);
        // char_input works on the active connection; every caller finishes
        // the active one.
        if (ctx->active == conn)
            char_input(ctx);
    }
    conn->last_key = 0;
    if (!conn->input) {
        conn->input_len = 0;
        return "";
    }
    conn->input[conn->input_len < INPUT_SIZE ? conn->input_len : INPUT_SIZE - 1] = '\0';
    conn->input_len = 0;
    return conn->input.get();
}

} // namespace pandel
