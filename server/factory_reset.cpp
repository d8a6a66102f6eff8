#include "server/factory_reset.h"

#include "display/window.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "system/settings.h"
#include "system/registry.h"
#include "system/settings.h"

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

// The mark of a reset under way: one more line of the settings form in the
// record the reset writes, after the counters, where other readers of the
// record see one more setting. It goes out with the counters before the
// first erase and is set to "0" by the record written after the last one,
// so a power cut at any point between leaves it for the next start to find
// and finish. The last write keeps the record's length: the header, and
// so its digest, is written back as it was, and a write cut part-way can
// only leave the mark set or cleared, never a header that no longer checks
// (which would lose the counters after the partitions were erased).
constexpr const char *under_way_key = "PANDEL_RESET_UNDER_WAY";
constexpr const char *under_way_line = "PANDEL_RESET_UNDER_WAY=\"1\"\n";
constexpr const char *finished_line = "PANDEL_RESET_UNDER_WAY=\"0\"\n";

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

// The two counters, read before anything is erased. Settings that cannot
// be read at all (a damaged or erased header, no device) have no counters
// to carry, and saving them as empty values would lose them for good
// without a word: the record then holds no counter lines.
struct counters {
    bool known = false;
    std::unique_ptr<char[]> uptime;
    std::unique_ptr<char[]> boot_cycles;
};

counters read_counters() {
    counters c;
    char why[syscfg_detail_size];
    if (check_syscfg(syscfg_device, why, sizeof why) != syscfg_health::valid) {
        trace_err("%s:%d: cannot read the counters: %s %s; they are not saved\n", source_name,
                  __LINE__, syscfg_device, why);
        return c;
    }
    c.known = true;
    c.uptime = copy_setting("UPTIME_COUNTER");
    c.boot_cycles = copy_setting("BOOT_CYCLE_COUNTER");
    return c;
}

// The record: the counter text, formatted into its 1024-byte buffer (at
// most 1023 characters are kept; none when the counters are not known),
// then the mark line, which starts a line of its own.
struct reset_record {
    char text[counter_record_size + 32];
    int counter_length;
};

reset_record counter_record(const counters &c) {
    reset_record r;
    std::memset(r.text, 0, sizeof r.text);
    r.counter_length = 0;
    if (c.known) {
        int formatted = std::snprintf(
            r.text, counter_record_size, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n",
            c.uptime ? c.uptime.get() : "", c.boot_cycles ? c.boot_cycles.get() : "");
        // A record too long for the buffer is stored as far as it was formatted.
        r.counter_length = std::clamp(formatted, 0, static_cast<int>(counter_record_size) - 1);
        if (r.counter_length > 0 && r.text[r.counter_length - 1] != '\n')
            r.text[r.counter_length++] = '\n';
    }
    return r;
}

// Writes the record with the mark line given after the counter text.
bool save_record(reset_record &r, const char *mark_line) {
    const std::size_t mark = std::strlen(mark_line);
    std::memcpy(r.text + r.counter_length, mark_line, mark);
    const int length = r.counter_length + static_cast<int>(mark);
    return write_registry(syscfg_record, r.text, length) >= 0;
}

int open_partition(const char *path) {
    int fd = dev_open(path, O_WRONLY);
    if (fd < 0)
        trace_err("cannot open %s: %m\n", path);
    return fd;
}

// Zeros over the whole partition. The end of the partition shows as a
// write that gives 0 or fails with "no space left"; that ends the erase
// well once at least one block went in. A first write that gives nothing,
// or any other error, leaves data behind: reported, and the erase fails.
// Result: 0 erased, -2 not (wholly) erased. The partition is closed.
int erase_open_partition(int fd, const char *path, const unsigned char *block) {
    std::size_t blocks = 0;
    ssize_t n;
    while ((n = dev_write(fd, block, erase_block_size)) > 0)
        ++blocks;
    int result = 0;
    if (n < 0 && errno != ENOSPC) {
        trace_err("cannot erase %s: %m\n", path);
        result = -2;
    } else if (blocks == 0) {
        trace_err("cannot erase %s: %s\n", path, n < 0 ? std::strerror(errno) : "nothing written");
        result = -2;
    }
    dev_sync();
    dev_close(fd);
    return result;
}

// Result: 0 erased, -1 not opened, -2 not (wholly) erased.
int erase_partition(const char *path, const unsigned char *block) {
    int fd = open_partition(path);
    if (fd < 0)
        return -1;
    return erase_open_partition(fd, path, block);
}

void show_and_sync(const char *text) {
    show_string(text, nullptr, 0);
    sync_fb();
}

} // namespace

int reset() {
    const counters saved = read_counters();

    unsigned char block[erase_block_size];
    std::memset(block, 0, sizeof block);

    // Nothing is written before the first partition is known to open: a
    // reset that cannot start leaves the settings as they were.
    int fd = open_partition("/dev/fla5");
    if (fd < 0)
        return -1;

    // The counters and the mark, before the first erase.
    reset_record record = counter_record(saved);
    const bool mark_saved = save_record(record, under_way_line);
    if (!mark_saved)
        trace_err("%s:%d:Save counter error.\n", source_name, __LINE__);

    // A partition that cannot be opened ends the erases there; one whose
    // erase fails does not: the others are erased all the same, so that as
    // little as possible is left, and the reset still fails.
    int result = erase_open_partition(fd, "/dev/fla5", block) < 0 ? -1 : 0;
    for (const char *partition : {"/dev/fla6", "/dev/fla7"}) {
        int erased = erase_partition(partition, block);
        if (erased < 0)
            result = -1;
        if (erased == -1)
            break;
    }

    // The reset has run to its end, whatever its outcome: the mark is
    // cleared. Only a power cut leaves it set.
    if (!save_record(record, finished_line) && mark_saved)
        trace_err("%s:%d:Save counter error.\n", source_name, __LINE__);
    return result;
}

bool reset_under_way() {
    if (check_syscfg(syscfg_device) != syscfg_health::valid)
        return false;
    const char *value = getsyscfg(under_way_key);
    return value != nullptr && std::strcmp(value, "1") == 0;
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
        trace_err("write occured error\n");
        dev_close(fd);
        return -1;
    }
    // The written bytes stay in the pipe for the controller; keeping the
    // endpoint open would only leak a descriptor per reset.
    dev_close(fd);
    return 0;
}

namespace {

// The reset with its screens up to the outcome and the pause after it;
// the result is that of reset.
int reset_on_screen() {
    // Fixed words from here to the reboot: readers of standard output
    // and the screens match them exactly.
    trace_out("!!!!!!  reset system config !!!!!!!!!!!\n");
    show_and_sync("disp\n<MFactory Reset\n");

    const int result = reset();
    if (result < 0) {
        // Fixed words, blanks included, as the outcome readers match.
        trace_out(" RESET syscfg fail !!!! \n ");
        show_string("disp\n<MReset Failed\n\nnotify\n<M \n", nullptr, 0);
    } else {
        trace_out("Reset success\n");
        show_string("disp\n<MReset Success !\n\nnotify\n<M \n", nullptr, 0);
    }
    sync_fb();
    platform_sleep(4);
    return result;
}

int reboot_on_screen() {
    show_and_sync("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}

} // namespace

int reset_syscfg() {
    reset_on_screen();
    return reboot_on_screen();
}

int finish_factory_reset() {
    if (!reset_under_way())
        return 0;
    trace_err("%s: a factory reset was cut short (power lost?): finishing it\n", source_name);
    const int result = reset_on_screen();
    trace_err(result < 0 ? "%s: the factory reset cut short could not be finished\n"
                         : "%s: the factory reset cut short is finished\n",
              source_name);
    reboot_on_screen();
    return result < 0 ? -1 : 1;
}

} // namespace pandel
