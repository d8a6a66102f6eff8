/*
 * Composes a connection's text, its input and the volume icon, then sends the result to the panel,
 * and switches the backlight by key and timer. The on path restarts the timer, and the timer's
 * expiry takes the off path. Both paths do nothing while lcd_backlight is 0.
 */
#include "server/screen.h"

#include "display/bl.h"
#include "display/nb_window.h"
#include "display/window.h"
#include "platform/framework.h"
#include "server/pandel.h"

#include <cstdint>
#include <cstdio>

namespace pandel {

namespace {

constexpr int backlight_on = 15;
constexpr int backlight_off = 0;

} // namespace

void oled_refresh(pandel_ctx *ctx) {
    if (ctx == nullptr || ctx->active == nullptr)
        return;
    const uiconn *conn = ctx->active;
    const int full = is_full_screen_mode(conn->mode) ? 1 : 0;
    show_string(conn->text.get(), conn->shown_input.get(), full);

    // A negative state means no icon; 0 still draws one. The icon is drawn after the text and
    // before sync_fb(), so that it goes out in the same frame.
    const int vol_state = nb_windows().show_vol_state;
    if (vol_state >= 0) {
        trace_err("oled_refresh(): show vol icon\n");
        show_vol_icon(static_cast<std::uint8_t>(vol_state & 0xFF));
    }

    // Fixed words: log readers match "nb_window:oled_refresh:" before the
    // line number, the name the refresh has always been traced under.
    trace_err("%s:%s:%d: sync fb\n", "nb_window", "oled_refresh", __LINE__);
    sync_fb();
}

void pandel_update_screen(pandel_ctx *ctx) {
    oled_refresh(ctx);
}

void turn_on_backlight(pandel_ctx *ctx) {
    if (ctx == nullptr || ctx->lcd_backlight == 0)
        return;
    // Every key starts the 30 seconds anew.
    start_timer(ctx->backlight_timer, 1);
    back_light(backlight_on);
}

int turn_off_backlight(pandel_ctx *ctx) {
    if (ctx == nullptr || ctx->lcd_backlight == 0)
        return 0;
    return back_light(backlight_off);
}

void backlight_timer_expired(void *ctx) {
    turn_off_backlight(static_cast<pandel_ctx *>(ctx));
}

} // namespace pandel
