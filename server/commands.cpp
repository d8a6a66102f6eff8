#include "server/pandel.h"

#include "display/bmp.h"
#include "display/nb_window.h"
#include "display/window.h"
#include "server/input_editor.h"
#include "server/menu.h"
#include "server/screen.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
constexpr const char *source_name = "pandel";

bool is_active(const uiconn *conn) {
    return conn->server->active == conn;
}

// A status icon: its picture for value 1, its backdrop for anything else.
void show_or_clear_icon(window *icon, const char *picture, unsigned char value) {
    if (icon == nullptr)
        return;
    if (value == 1)
        load_image_to_window(picture, icon);
    else
        clear_window(icon);
}

// 'B': a status icon or the volume bar, then the frame goes out, whoever
// sends. The payload is two raw bytes; a missing one reads as 0.
void set_status_icon(const char *payload) {
    auto sub_code = static_cast<unsigned char>(payload[0]);
    auto value = static_cast<unsigned char>(payload[1]);
    nb_window_state &furniture = nb_windows();
    switch (sub_code) {
    case 2:
        show_or_clear_icon(furniture.mute_window, "/usr/etc/icon/mute.bmp", value);
        break;
    case 3:
        // Taken as a signed byte: 128 and above stop later refreshes from
        // drawing the bar, without erasing one already drawn.
        furniture.show_vol_state = value < 128 ? value : value - 256;
        trace_err("vol state=%d\n", furniture.show_vol_state);
        if (furniture.show_vol_state >= 0)
            show_vol_icon(value);
        break;
    case 4:
        show_or_clear_icon(furniture.pending_window, "/usr/etc/icon/call.bmp", value);
        break;
    default:
        break;
    }
    // Fixed words: the trace of a refresh that a command asked for.
    trace_err("%s:%s:%d: sync fb\n", "pandel", "uiconn_process_cmd", __LINE__);
    sync_fb();
}

// 'G': the active sender's input is finished and sent back.
void give_back_input(uiconn *conn) {
    if (!is_active(conn) || !conn->input)
        return;
    const char *text = commit_input(conn);
    if (text[0] == '\0')
        return;
    std::unique_ptr<char[]> packet;
    int n = fill_packet('I', text, packet);
    if (n > 0 && uiconn_write_to_user(conn, std::move(packet), n) == 0)
        pandel_update_screen(conn->server);
}

int input_mode_of(unsigned char command) {
    switch (command) {
    case 'I':
        return UI_MODE_FULL_INPUT;
    case 'i':
        return UI_MODE_INPUT;
    case 'P':
        return UI_MODE_FULL_MASKED_INPUT;
    default:
        return UI_MODE_MASKED_INPUT; // 'p'
    }
}

void keep_text(uiconn *conn, std::unique_ptr<char[]> payload, std::size_t payload_len) {
    conn->text = std::move(payload);
    conn->text_size = payload_len + PAYLOAD_SLACK;
}

// 'I', 'i', 'P', 'p': a new input screen with fresh, empty input buffers.
void open_input_screen(uiconn *conn, unsigned char command, std::unique_ptr<char[]> payload,
                       std::size_t payload_len) {
    std::unique_ptr<char[]> shown(new (std::nothrow) char[payload_len + PAYLOAD_SLACK]());
    std::unique_ptr<char[]> input(new (std::nothrow) char[INPUT_SIZE]());
    if (!shown || !input) {
        PANDEL_LOG(2, "FAILED");
        return;
    }
    conn->mode = input_mode_of(command);
    conn->shown_input = std::move(shown);
    conn->shown_input_size = payload_len + PAYLOAD_SLACK;
    conn->input = std::move(input);
    conn->input_method = INPUT_DTMF;
    conn->last_key = 0;
    keep_text(conn, std::move(payload), payload_len);
    conn->cursor = 0;
    conn->input_len = 0;
    conn->page_pos = 0;
    conn->sel_pos = 0;
    if (is_active(conn))
        pandel_update_screen(conn->server);
}

// 'L': the input becomes the last n characters of the text. A count longer
// than the text names characters that are not there and changes nothing.
void take_input_from_text(uiconn *conn, const char *payload) {
    long n = std::strtol(payload, nullptr, 0);
    if (n < 1 || n > 59 || !conn->text || !conn->input)
        return;
    std::size_t len = strnlen(conn->text.get(), conn->text_size);
    if (static_cast<std::size_t>(n) > len)
        return;
    std::memcpy(conn->input.get(), conn->text.get() + len - static_cast<std::size_t>(n),
                static_cast<std::size_t>(n));
    if (is_active(conn))
        conn->input_len = static_cast<std::uint8_t>(n);
}

void new_text_screen(uiconn *conn, int mode, std::unique_ptr<char[]> payload,
                     std::size_t payload_len) {
    conn->mode = mode;
    keep_text(conn, std::move(payload), payload_len);
    conn->shown_input.reset();
    conn->shown_input_size = 0;
    conn->sel_pos = 0;
    conn->page_pos = 0;
    conn->cursor = 0;
}

void new_menu(uiconn *conn, std::unique_ptr<char[]> payload, std::size_t payload_len) {
    new_text_screen(conn, UI_MODE_MENU, std::move(payload), payload_len);
    if (detect_if_have_menu_choice(conn->text.get())) {
        line_down(conn);
        if (is_active(conn))
            show_menu(conn->text.get(), nullptr);
    } else if (is_active(conn)) {
        pandel_update_screen(conn->server);
    }
}

// 'm': the value goes into both copies, each cut to fit its buffer.
void set_input_value(uiconn *conn, const char *payload) {
    std::size_t len = std::strlen(payload);
    if (conn->shown_input && conn->shown_input_size > 0) {
        std::size_t n = std::min(len, conn->shown_input_size - 1);
        std::memcpy(conn->shown_input.get(), payload, n);
        conn->shown_input[n] = '\0';
    }
    if (conn->input) {
        std::size_t n = std::min(len, INPUT_SIZE - 1);
        std::memcpy(conn->input.get(), payload, n);
        conn->input[n] = '\0';
        conn->input_len = static_cast<std::uint8_t>(n);
    }
    pandel_update_screen(conn->server);
}

// 't': the count is hexadecimal, taken as a signed 32-bit number.
void scroll_text(uiconn *conn, const char *payload) {
    auto count =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(std::strtoull(payload, nullptr, 16)));
    if (count > 0 && conn->text)
        line_down_steps(conn, count);
    pandel_update_screen(conn->server);
    set_cursor(conn->server, conn->cursor);
}

void display_power(const char *payload) {
    if (strcasecmp(payload, "lock") == 0)
        lock_oled_onoff(1);
    else if (strcasecmp(payload, "unlock") == 0)
        lock_oled_onoff(0);
    else if (strcasecmp(payload, "dison") == 0)
        turn_on_oled();
    else if (strcasecmp(payload, "disoff") == 0)
        oled_onoff(0);
}

} // namespace

void uiconn_process_cmd(uiconn *conn, unsigned char command, std::unique_ptr<char[]> payload,
                        std::size_t payload_len) {
    const char *text = payload.get();
    switch (command) {
    case 'B':
        set_status_icon(text);
        break;
    case 'G':
        payload.reset();
        give_back_input(conn);
        break;
    case 'I':
    case 'i':
    case 'P':
    case 'p':
        open_input_screen(conn, command, std::move(payload), payload_len);
        break;
    case 'L':
        take_input_from_text(conn, text);
        break;
    case 'M':
        new_menu(conn, std::move(payload), payload_len);
        break;
    case 'S':
        if (std::strcmp(text, "ALPHABET") == 0)
            conn->input_method = INPUT_ALPHABET;
        else if (std::strcmp(text, "DTMF") == 0)
            conn->input_method = INPUT_DTMF;
        break;
    case 'T':
    case 'w':
        new_text_screen(conn, command == 'T' ? UI_MODE_TEXT : UI_MODE_FULL_TEXT, std::move(payload),
                        payload_len);
        if (is_active(conn))
            pandel_update_screen(conn->server);
        break;
    case 'W':
        if (display_record().root)
            load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root);
        pandel_load_title();
        break;
    case 'm':
        set_input_value(conn, text);
        break;
    case 't':
        scroll_text(conn, text);
        break;
    case 'o':
        display_power(text);
        break;
    default:
        break;
    }
}

} // namespace pandel
