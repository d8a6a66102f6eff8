// The active connection's screen on the panel, and the backlight that
// follows the keypad: the steps of the display that read the server record.
#pragma once

namespace pandel {

struct pandel_ctx;

// Draws the active connection's screen text and input, the volume bar when
// one is set, and writes the frame. Nothing without an active connection.
void oled_refresh(pandel_ctx *ctx);
void pandel_update_screen(pandel_ctx *ctx);

// The backlight, when the setting LCD asks for it (ctx->lcd_backlight):
// on with every key, off when backlight_timer expires.
void turn_on_backlight(pandel_ctx *ctx);
int turn_off_backlight(pandel_ctx *ctx);
// The expiry of backlight_timer. arg: the pandel_ctx.
void backlight_timer_expired(void *ctx);

} // namespace pandel
