// The requests of the panel's devices and their arguments: the one place
// that says what the display sends to "/dev/glcd" and "/dev/gpio", read by
// the display that sends them, the virtual devices that record them and the
// simulator that plays the driver and shows the panel's power from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pandel::panel {

constexpr const char *glcd_path = "/dev/glcd";
constexpr const char *gpio_path = "/dev/gpio";

// "/dev/glcd": each request with the bytes its argument points to (0: the
// argument is a plain value).

// The area the next frame fills: first and last column, first and last
// row, four 32-bit numbers.
constexpr unsigned long glcd_set_area = 161;
constexpr std::size_t glcd_set_area_bytes = 16;
// Sent after the area with a 32-bit 0.
constexpr unsigned long glcd_request_8 = 8;
constexpr std::size_t glcd_request_8_bytes = 4;
// Sent before each frame with the plain value 1.
constexpr unsigned long glcd_request_12 = 12;
constexpr std::uintptr_t glcd_request_12_value = 1;
// The dot current of the three colours, three 32-bit numbers: full when the
// display is on, low when it is dimmed.
constexpr unsigned long glcd_dot_current = 14;
constexpr std::size_t glcd_dot_current_bytes = 12;
constexpr std::int32_t dot_current_full[3] = {171, 74, 203};
constexpr std::int32_t dot_current_dimmed[3] = {17, 17, 17};
// The panel's power, a 32-bit 1 (on) or 0 (off).
constexpr unsigned long glcd_panel_power = 2;
constexpr std::size_t glcd_panel_power_bytes = 4;

// "/dev/gpio": one line set, 8 bytes: the line's number (32 bits,
// little-endian), its state in byte 4, three bytes of padding.
constexpr unsigned long gpio_set_line = 1;
constexpr std::size_t gpio_set_line_bytes = 8;
// The line of the display's backlight.
constexpr std::int32_t backlight_line = 7;

} // namespace pandel::panel
