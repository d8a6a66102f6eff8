#include "server/core_state.h"

#include "display/nb_window.h"
#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/keymap.h"
#include "server/pandel.h"
#include "system/settings.h"

namespace pandel {

void core_reset() {
    pandel_shutdown();
    keymap_reset();
    nb_window_reset();
    // The display stays open for the life of a process; a fresh one has
    // none open yet.
    if (display_record().oled_fd >= 0)
        dev_close(display_record().oled_fd);
    display_reset();
    settings_reset();
    framework_reset();
}

} // namespace pandel
