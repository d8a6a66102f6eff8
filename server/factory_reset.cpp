#include "server/factory_reset.h"

#include "display/window.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "system/settings.h"
#include "system/registry.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace pandel {

namespace {

// Fixed word: the reset's messages name their source "reset".
constexpr const char *source_name = "reset";

constexpr std::size_t erase_block_size = 4096;
constexpr std::size_t counter_record_size = 1024;
constexpr std::size_t reboot_buffer_size = 32;
constexpr const char *reboot_endpoint = "/tmp/svcctl";

// A private copy of a setting: getsyscfg's text only lasts until its next
// call, and the record it comes from is about to be replaced. A counter the
// settings do not hold is carried over as an empty value.
std::unique_ptr<char[]> copy_setting(const char *key) {
    const char *value = getsyscfg(key);
    if (!value)
        value = "";
    std::size_t n = std::strlen(value);
    std::unique_ptr<char[]> copy(new (std::nothrow) char[n + 1]);
    if (!copy) {
        PANDEL_LOG(2, "FAILED");
        return copy;
    }
    std::memcpy(copy.get(), value, n + 1);
    return copy;
}

// Zeros over the whole partition. The end of the partition shows as a
// write that gives 0 or fails with "no space left"; that ends the erase
// well once at least one block went in. A first write that gives nothing,
// or any other error, leaves data behind: reported, and the erase fails.
// Result: 0 erased, -1 not opened, -2 not (wholly) erased.
int erase_partition(const char *path, const unsigned char *block) {
    int fd = dev_open(path, O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "cannot open %s: %m\n", path);
        return -1;
    }
    std::size_t blocks = 0;
    ssize_t n;
    while ((n = dev_write(fd, block, erase_block_size)) > 0)
        ++blocks;
    int result = 0;
    if (n < 0 && errno != ENOSPC) {
        std::fprintf(stderr, "cannot erase %s: %m\n", path);
        result = -2;
    } else if (blocks == 0) {
        std::fprintf(stderr, "cannot erase %s: %s\n", path,
                     n < 0 ? std::strerror(errno) : "nothing written");
        result = -2;
    }
    dev_sync();
    dev_close(fd);
    return result;
}

void show_and_sync(const char *text) {
    show_string(text, nullptr, 0);
    sync_fb();
}

} // namespace

int reset() {
    std::unique_ptr<char[]> uptime = copy_setting("UPTIME_COUNTER");
    std::unique_ptr<char[]> boot_cycles = copy_setting("BOOT_CYCLE_COUNTER");

    unsigned char block[erase_block_size];
    std::memset(block, 0, sizeof block);

    // A partition that cannot be opened ends the reset there; one whose
    // erase fails does not: the others are erased all the same, so that as
    // little as possible is left, and the reset still fails.
    int erased = erase_partition("/dev/fla5", block);
    if (erased == -1)
        return -1;
    int result = erased < 0 ? -1 : 0;

    char record[counter_record_size];
    std::memset(record, 0, sizeof record);
    int formatted =
        std::snprintf(record, sizeof record, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n",
                      uptime ? uptime.get() : "", boot_cycles ? boot_cycles.get() : "");
    // A record too long for the buffer is stored as far as it was formatted.
    int length = std::clamp(formatted, 0, static_cast<int>(sizeof record) - 1);
    if (write_registry("syscfg", record, length) < 0)
        std::fprintf(stderr, "%s:%d:Save counter error.\n", source_name, __LINE__);
    uptime.reset();
    boot_cycles.reset();

    for (const char *partition : {"/dev/fla6", "/dev/fla7"}) {
        erased = erase_partition(partition, block);
        if (erased == -1)
            return -1;
        if (erased < 0)
            result = -1;
    }
    return result;
}

int reboot_device() {
    char command[reboot_buffer_size];
    std::memset(command, 0, sizeof command);
    std::strcpy(command, "start reboot");
    std::size_t length = std::strlen(command);

    // Non-blocking: with no controller reading the endpoint the open fails at
    // once instead of holding the server.
    int fd = dev_open(reboot_endpoint, O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    if (dev_write(fd, command, length) < 0) {
        // Fixed words, misspelling included: log readers match them.
        std::fprintf(stderr, "write occured error\n");
        dev_close(fd);
        return -1;
    }
    // The written bytes stay in the pipe for the controller; keeping the
    // endpoint open would only leak a descriptor per reset.
    dev_close(fd);
    return 0;
}

int reset_syscfg() {
    // Fixed words from here to the reboot: readers of standard output
    // and the screens match them exactly.
    std::printf("!!!!!!  reset system config !!!!!!!!!!!\n");
    show_and_sync("disp\n<MFactory Reset\n");

    if (reset() < 0) {
        // Fixed words, blanks included, as the outcome readers match.
        std::printf(" RESET syscfg fail !!!! \n ");
        show_string("disp\n<MReset Failed\n\nnotify\n<M \n", nullptr, 0);
    } else {
        std::printf("Reset success\n");
        show_string("disp\n<MReset Success !\n\nnotify\n<M \n", nullptr, 0);
    }
    sync_fb();
    platform_sleep(4);

    show_and_sync("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}

} // namespace pandel
