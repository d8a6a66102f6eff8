#include "display/bl.h"

#include "platform/device.h"
#include "platform/framework.h"
#include "platform/panel_requests.h"

#include <fcntl.h>

#include <cstdint>

namespace pandel {

namespace {

constexpr const char *source_name = "bl";

} // namespace

int back_light(int state) {
    // The device is opened for each switch: nothing holds it between keys.
    int fd = dev_open(panel::gpio_path, O_RDWR);
    if (fd < 0) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        return -1;
    }

    // Bytes 0-3 the line id (little-endian), byte 4 the state; the driver
    // ignores the padding, which is zeroed only so that no stale stack bytes
    // leave the process.
    const auto state_byte = static_cast<std::uint8_t>(state & 0xFF);
    std::uint8_t record[panel::gpio_set_line_bytes] = {};
    const auto id = static_cast<std::uint32_t>(panel::backlight_line);
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<std::uint8_t>(id >> (8 * i));
    record[4] = state_byte;

    PANDEL_LOG(4, "id=%d state=%d", panel::backlight_line, state_byte);
    if (dev_ioctl(fd, panel::gpio_set_line, record) < 0) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        dev_close(fd);
        return -1;
    }
    dev_close(fd);
    return 0;
}

} // namespace pandel
