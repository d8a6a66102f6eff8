#include "display/nb_window.h"

#include "display/bmp.h"
#include "display/font.h"
#include "display/frame_buffer.h"
#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/panel_requests.h"
#include "system/settings.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pandel {

namespace {

constexpr const char *source_name = "nb_window";

constexpr int oled_idle_ms = 30000;

constexpr std::int32_t vol_box_colour = 0x654321;
constexpr std::int32_t vol_bar_on = 0xFF0000;
constexpr std::int32_t vol_bar_off = 0x00FF00;
constexpr int vol_bars = 5;

nb_window_state furniture;
oled_power_state power;

// Logs a furniture window that could not be created; everything that draws
// one skips it, so the panel simply lacks that piece.
window *furniture_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                         std::int32_t bg, std::int32_t fg, const window *parent, const char *name,
                         std::int32_t own_pixels) {
    window *w = create_window(x, y, width, height, bg, fg, parent, name, 0, own_pixels);
    if (w == nullptr)
        PANDEL_LOG(2, "FAILED");
    return w;
}

void destroy_furniture() {
    destroy_window(furniture.title_window);
    destroy_window(furniture.mute_window);
    destroy_window(furniture.vol_window);
    destroy_window(furniture.pending_window);
    furniture.title_window = nullptr;
    furniture.mute_window = nullptr;
    furniture.vol_window = nullptr;
    furniture.pending_window = nullptr;
}

} // namespace

nb_window_state &nb_windows() {
    return furniture;
}
oled_power_state &oled_power() {
    return power;
}

void nb_window_reset() {
    destroy_furniture();
    furniture = nb_window_state{};
    power = oled_power_state{};
}

int set_oled_default(int fd) {
    std::int32_t area[4] = {0, 127, 0, 159};
    dev_ioctl(fd, panel::glcd_set_area, area);
    std::int32_t zero = 0;
    if (dev_ioctl(fd, panel::glcd_request_8, &zero) < 0)
        trace_err("ioctl %m\n");
    return 0;
}

void nb_windows_init() {
    int fd = dev_open(panel::glcd_path, O_RDWR);
    if (fd < 0)
        std::exit(1);
    display.oled_fd = fd;
    set_oled_default(fd);

    // A second start-up (only tests do that) must not leak the first set.
    destroy_furniture();
    destroy_window(display.root);

    display.root = furniture_window(0, 0, 160, 128, -1, -1, nullptr, "root", 0);
    furniture.title_window = furniture_window(0, 110, 160, 18, -1, 0x000000, nullptr, "title", 1);
    furniture.mute_window =
        furniture_window(144, 112, 16, 16, -1, -1, furniture.title_window, "mute", 0);
    furniture.vol_window =
        furniture_window(44, 48, 72, 18, vol_box_colour, -1, display.root, "vol", 0);
    furniture.pending_window =
        furniture_window(128, 112, 16, 16, -1, -1, furniture.title_window, nullptr, 0);
    display.title_drawer = pandel_load_title;

    load_image_to_window("/usr/etc/icon/startup.bmp", display.root);
    sync_fb();
}

void show_vol_icon(std::uint8_t level) {
    const window *box = furniture.vol_window;
    if (box == nullptr)
        return;
    show_window(box);
    // A bar is a window of one colour, created, shown and destroyed at
    // once: its colour painted over its rectangle is all it leaves on the
    // panel, so the colour is painted and no window made.
    for (int i = 1; i <= vol_bars; ++i)
        show_colour(box->x + 2 + 14 * (i - 1), box->y + 1, 12, 16,
                    i <= level ? vol_bar_on : vol_bar_off);
}

void pandel_load_title() {
    // A missing setting reads as an empty one: the bare title picture.
    const char *number = getsyscfg("SIP_LOCAL_PHONE_NUM");
    if (number == nullptr)
        number = "";

    // Both records zero: the second one ends the list.
    text_line lines[2] = {};
    if (number[0] != '\0') {
        // A number longer than 53 characters is cut at the end of the field.
        int n = std::snprintf(lines[0].chars, sizeof lines[0].chars, "Extension %s", number);
        lines[0].len = n < 0 ? 0 : static_cast<std::int32_t>(std::strlen(lines[0].chars));
        lines[0].font = middle_font;
    }

    window *title = furniture.title_window;
    // A picture just shown leaves the title's backdrop on the panel, which
    // the repaint before the text would only write again.
    const bool shown = load_image_to_window("/usr/etc/icon/title.bmp", title);
    if (title != nullptr && lines[0].len > 0)
        (shown ? draw_lines_in_shown_window : draw_lines_in_window)(lines, title);
}

int oled_dot_current(int on) {
    const std::int32_t *wanted = on != 0 ? panel::dot_current_full : panel::dot_current_dimmed;
    std::int32_t current[3] = {wanted[0], wanted[1], wanted[2]};
    return dev_ioctl(display.oled_fd, panel::glcd_dot_current, current);
}

int oled_onoff(int on) {
    oled_dot_current(on);
    if (on != 0) {
        sync_fb();
        return 0;
    }
    std::int32_t off = 0;
    return dev_ioctl(display.oled_fd, panel::glcd_panel_power, &off);
}

void turn_on_oled() {
    power.oled_step = 2;
    oled_onoff(1);
    oled_dot_current(1);
    start_timer(power.oled_timer, 1);
}

void lock_oled_onoff(int lock) {
    power.oled_lock = lock;
    // A full idle period from now, in every step: a display that is off
    // still sees one more expiry, which sets its step.
    stop_timer(power.oled_timer);
    start_timer(power.oled_timer, 1);
    // Fixed words, blanks and marks included, here and below.
    PANDEL_LOG(4, " !!!!!!!!!! lock=%d !!!!!!!!!!!!!", power.oled_lock);
}

void oled_display_off(void * /*unused*/) {
    stop_timer(power.oled_timer);
    switch (power.oled_step) {
    case 2:
        start_timer(power.oled_timer, 1);
        oled_dot_current(0);
        break;
    case 1:
        // Off: the timer stays stopped until the next wake.
        oled_onoff(0);
        break;
    default:
        break;
    }
    // A locked display never goes further than dimmed.
    power.oled_step = power.oled_lock != 0 ? 2 : power.oled_step - 1;
    PANDEL_LOG(4, " !!!!!!!!!! lock=%d  oled_step=%d !!!!!!!!!!!!!", power.oled_lock,
               power.oled_step);
}

void oled_timer_init() {
    power.oled_step = 2;
    power.oled_timer = create_timer(oled_idle_ms, nullptr, oled_display_off);
    std::int32_t on = 1;
    dev_ioctl(display.oled_fd, panel::glcd_panel_power, &on);
    turn_on_oled();
}

} // namespace pandel
