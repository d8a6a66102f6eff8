// The backlight line on the GPIO device.
#pragma once

namespace pandel {

struct pandel_ctx;

int back_light(int state);
void turn_on_backlight(pandel_ctx *ctx);
int turn_off_backlight(pandel_ctx *ctx);
// The expiry of backlight_timer. arg: the pandel_ctx.
void backlight_timer_expired(void *ctx);

} // namespace pandel
