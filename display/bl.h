// The backlight line on the GPIO device: back_light(15) on, (0) off. When
// the keypad switches it is server/screen.h.
#pragma once

namespace pandel {

int back_light(int state);

} // namespace pandel
