// The key map: raw keypad bytes to key characters, the function key that
// gives the digit keys a second character, and the key-3 hold that starts
// the factory reset.
#pragma once

#include "server/pandel.h"

#include <sys/time.h>

namespace pandel {

struct keymap_state {
    int fcn_pressed;
    int hld_start;
    int hld_inprogress;
    // Monotonic time (platform_monotonic_time), whole seconds compared.
    timeval tv1;
    timeval tv2;
    // Set by a press of key 3 that reached the map, cleared by its release:
    // only a hold whose press was seen can start the factory reset.
    int key3_press_seen;
};

keymap_state &keymap();
void keymap_reset();

unsigned char keycode_nimbrel(pandel_ctx *ctx, unsigned char raw);
// The expiry of fcn_timer. arg: the pandel_ctx.
void fcn_pressed_timeout(void *ctx);

// Key dispatch: the keypad callback and one key event.
void pandel_keypad_callback(void *ctx, int events);
void pandel_process_input(pandel_ctx *ctx, unsigned char raw);
// Opens "/dev/kbd" and watches it: 0, or -1 when it cannot be opened.
int pandel_keypad_open(pandel_ctx *ctx);
// Starts kbd_timer, unless it runs: the keypad is tried once a second.
void pandel_keypad_retry(pandel_ctx *ctx);
// The expiry of kbd_timer: another try at opening the keypad.
void pandel_keypad_reopen(void *ctx);

} // namespace pandel
