#include "display/bl.h"

#include "platform/device.h"
#include "platform/framework.h"

#include <fcntl.h>

#include <cstdint>

namespace pandel {

namespace {

constexpr const char *source_name = "bl";

constexpr unsigned long gpio_set_line = 1;
constexpr std::int32_t backlight_line = 7;

} // namespace

int back_light(int state) {
    // The device is opened for each switch: nothing holds it between keys.
    int fd = dev_open("/dev/gpio", O_RDWR);
    if (fd < 0) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        return -1;
    }

    // Bytes 0-3 the line id (little-endian), byte 4 the state; the driver
    // ignores the padding, which is zeroed only so that no stale stack bytes
    // leave the process.
    const auto state_byte = static_cast<std::uint8_t>(state & 0xFF);
    std::uint8_t record[8] = {};
    const auto id = static_cast<std::uint32_t>(backlight_line);
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<std::uint8_t>(id >> (8 * i));
    record[4] = state_byte;

    PANDEL_LOG(4, "id=%d state=%d", backlight_line, state_byte);
    if (dev_ioctl(fd, gpio_set_line, record) < 0) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        dev_close(fd);
        return -1;
    }
    dev_close(fd);
    return 0;
}

} // namespace pandel
