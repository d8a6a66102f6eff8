// The screen furniture (background, title bar, status icons, volume box)
// and the display power steps. The refresh of the active connection's
// screen is server/screen.h.
#pragma once

#include "platform/framework.h"

#include <cstdint>

namespace pandel {

struct window;

struct nb_window_state {
    window *title_window;
    window *mute_window;
    window *vol_window;
    window *pending_window;
    // The volume level every refresh draws; negative: no volume bar.
    int show_vol_state = -1;
};
nb_window_state &nb_windows();

// Display power: the dimming timer and its step.
struct oled_power_state {
    timer_handle oled_timer;
    int oled_step; // 2 on, 1 dimmed, 0 (or below) off
    int oled_lock;
};
oled_power_state &oled_power();

// Back to the state before nb_windows_init and oled_timer_init (tests).
void nb_window_reset();

void nb_windows_init();
int set_oled_default(int fd);
void show_vol_icon(std::uint8_t level);
void pandel_load_title();

int oled_dot_current(int on);
int oled_onoff(int on);
void turn_on_oled();
void lock_oled_onoff(int lock);
void oled_display_off(void *unused);
void oled_timer_init();

} // namespace pandel
