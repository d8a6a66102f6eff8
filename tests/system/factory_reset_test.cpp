#include "server/factory_reset.h"

#include "display/window.h"
#include "platform/device.h"
#include "system/registry.h"
#include "system/settings.h"
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pandel {
namespace {

constexpr std::size_t frame_size = 61440;
constexpr std::size_t mib = 1 << 20;

const char *const screen_factory_reset = "disp\n<MFactory Reset\n";
const char *const screen_failed = "disp\n<MReset Failed\n\nnotify\n<M \n";
const char *const screen_success = "disp\n<MReset Success !\n\nnotify\n<M \n";
const char *const screen_reboot = "disp\n<MReboot.\n\nnotify\n<M \n";

const std::string default_settings = "LCD=\"1\"\n"
                                     "UPTIME_COUNTER=\"1234\"\n"
                                     "SIP_LOCAL_PHONE_NUM=\"201\"\n"
                                     "BOOT_CYCLE_COUNTER=\"56\"\n";

// The counter text the reset saves for uptime 1234 and boot cycles 56.
const std::string counter_text_1234_56 = "UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\n";
// The mark of a reset that has run to its end, after the counters.
const std::string reset_finished = "PANDEL_RESET_UNDER_WAY=\"0\"\n";
// The record the reset leaves behind for uptime 1234 and boot cycles 56.
const std::string counter_record_1234_56 = counter_text_1234_56 + reset_finished;

// A line "reset:<source line>:Save counter error." in what was printed.
bool has_save_counter_error(const std::string &printed) {
    const std::string head = "reset:";
    const std::string tail = ":Save counter error.\n";
    for (std::size_t at = printed.find(head); at != std::string::npos;
         at = printed.find(head, at + 1)) {
        if (at != 0 && printed[at - 1] != '\n')
            continue;
        std::size_t digits = at + head.size();
        std::size_t end = printed.find_first_not_of("0123456789", digits);
        if (end != std::string::npos && end > digits &&
            printed.compare(end, tail.size(), tail) == 0)
            return true;
    }
    return false;
}

class factory_reset_test : public testing::test_env {
  protected:
    factory_reset_test() {
        devs->add_display_and_gpio();
        display_record().oled_fd = dev_open("/dev/glcd", O_RDWR);
        // Whole frames are kept so that each screen can be told apart.
        devs->keep_write_bytes = frame_size;
        devs->on_event = [this](const device_event &) { event_times.push_back(clock.now); };
        store_settings(default_settings);
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            add_used_flash(p, mib);
        devs->clear_events();
        event_times.clear();
    }
    ~factory_reset_test() override { devs->on_event = nullptr; }

    void store_settings(const std::string &text) {
        write_file("/dev/syscfg", std::string(36864, '\0'));
        ASSERT_EQ(write_registry("syscfg", text.data(), static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
    }

    std::string stored_settings() {
        std::vector<char> buffer(syscfg_capacity);
        int n = read_registry("/dev/syscfg", "syscfg", buffer.data(), buffer.size(), 0);
        return n < 0 ? std::string("(none)") : std::string(buffer.data(), std::size_t(n));
    }

    // A partition holding data (0xA5 throughout), so that an erase shows.
    void add_used_flash(const std::string &path, std::size_t size) {
        devs->add_flash(path, size);
        write_file(path, std::string(size, '\xA5'));
    }

    bool all_bytes(const std::string &path, char byte) {
        std::string content = read_file(path);
        return !content.empty() && content.find_first_not_of(byte) == std::string::npos;
    }

    // A reader on the service endpoint, as the service controller keeps one.
    int make_svcctl_with_reader() {
        std::string fifo = real_path("/tmp/svcctl");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }

    static std::string read_all(int fd) {
        std::string out;
        char buf[64];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, std::size_t(n));
        return out;
    }

    // The frames written to the panel, in order.
    std::vector<std::vector<std::uint8_t>> frames() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto &ev : devs->events())
            if (ev.kind == device_event::WRITE && ev.path == "/dev/glcd" && ev.length == frame_size)
                out.push_back(ev.bytes);
        return out;
    }

    // A display as at start-up, still on the open panel.
    static void fresh_display() {
        int fd = display_record().oled_fd;
        display_reset();
        display_record().oled_fd = fd;
    }

    // The frames the given screens give when drawn one after the other from
    // a fresh display, as the reset draws them.
    static std::vector<std::vector<std::uint8_t>> render(const std::vector<const char *> &texts) {
        fresh_display();
        std::vector<std::vector<std::uint8_t>> out;
        for (const char *text : texts) {
            show_string(text, nullptr, 0);
            out.emplace_back(display_record().shadow_fb, display_record().shadow_fb + frame_size);
        }
        return out;
    }

    // The device activity in a few words: one entry per screen, partition
    // erase, registry session and service request, and the pauses between.
    std::vector<std::string> activity() {
        const auto expected =
            render({screen_factory_reset, screen_success, screen_failed, screen_reboot});
        const char *names[] = {"screen Factory Reset", "screen Reset Success !",
                               "screen Reset Failed", "screen Reboot."};
        std::vector<std::string> out;
        std::int64_t last_time = -1;
        std::size_t registry_entry = std::string::npos;
        const auto &events = devs->events();
        for (std::size_t i = 0; i < events.size(); ++i) {
            const device_event &ev = events[i];
            if (last_time >= 0 && event_times[i] != last_time)
                out.push_back("pause " + std::to_string(event_times[i] - last_time) + " ms");
            last_time = event_times[i];
            auto add_once = [&](const std::string &entry) {
                if (out.empty() || out.back() != entry)
                    out.push_back(entry);
            };
            if (ev.path == "/dev/glcd" && ev.kind == device_event::WRITE) {
                std::string name = "screen (unknown)";
                for (std::size_t s = 0; s < expected.size(); ++s)
                    if (ev.bytes == expected[s])
                        name = names[s];
                out.push_back(name);
            } else if (ev.path == "/dev/syscfg" && ev.kind == device_event::OPEN) {
                registry_entry = out.size();
                out.push_back("read /dev/syscfg");
            } else if (ev.path == "/dev/syscfg" && ev.kind == device_event::WRITE) {
                out[registry_entry] = "write /dev/syscfg";
            } else if (ev.path.rfind("/dev/fla", 0) == 0 && ev.kind == device_event::OPEN) {
                out.push_back((ev.result < 0 ? "cannot open " : "open ") + ev.path);
            } else if (ev.path.rfind("/dev/fla", 0) == 0 && ev.kind == device_event::WRITE) {
                add_once("erase " + ev.path);
            } else if (ev.path == "/tmp/svcctl" && ev.kind == device_event::OPEN) {
                out.push_back((ev.result < 0 ? "cannot open " : "open ") + ev.path);
            } else if (ev.path == "/tmp/svcctl" && ev.kind == device_event::WRITE) {
                out.push_back("write /tmp/svcctl \"" +
                              std::string(ev.bytes.begin(), ev.bytes.end()) + "\"");
            } else if (ev.path == "/tmp/svcctl" && ev.kind == device_event::CLOSE) {
                out.push_back("close /tmp/svcctl");
            }
            // Collapse the reads of one setting after another into one entry.
            if (out.size() >= 2 && out.back() == "read /dev/syscfg" &&
                out[out.size() - 2] == "read /dev/syscfg") {
                out.pop_back();
                registry_entry = out.size() - 1;
            }
        }
        return out;
    }

    std::vector<std::int64_t> event_times;
};

TEST_F(factory_reset_test, success_runs_in_order_and_requests_the_reboot) {
    int reader = make_svcctl_with_reader();
    ASSERT_GE(reader, 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int result = reset_syscfg();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
    EXPECT_EQ(err, "");
    const std::vector<std::string> expected = {
        "screen Factory Reset",
        "read /dev/syscfg", // the two counters
        "open /dev/fla5",
        "write /dev/syscfg", // the counters and the mark of the reset under way
        "erase /dev/fla5",
        "open /dev/fla6",
        "erase /dev/fla6",
        "open /dev/fla7",
        "erase /dev/fla7",
        "write /dev/syscfg", // the counters alone
        "screen Reset Success !",
        "pause 4000 ms",
        "screen Reboot.",
        "open /tmp/svcctl",
        "write /tmp/svcctl \"start reboot\"",
        "close /tmp/svcctl",
    };
    EXPECT_EQ(activity(), expected);

    // Three different screens, so the names above really tell them apart.
    auto shown = frames();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_NE(shown[0], shown[1]);
    EXPECT_NE(shown[1], shown[2]);

    // Exactly the 12 bytes, no terminator, and still there for the reader
    // after the endpoint was closed.
    EXPECT_EQ(read_all(reader), "start reboot");
    ::close(reader);

    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_TRUE(all_bytes(p, '\0')) << p;
    // The settings are gone but for the two counters.
    EXPECT_EQ(stored_settings(), counter_record_1234_56);
    EXPECT_EQ(counter_text_1234_56.size(), 46u);
}

TEST_F(factory_reset_test, each_partition_is_opened_write_only_zeroed_synced_and_closed) {
    ASSERT_EQ(reset(), 0);
    for (const char *path : {"/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
        SCOPED_TRACE(path);
        auto events = devs->events_of(path);
        // Open, 256 whole blocks, the write at the end, close.
        ASSERT_EQ(events.size(), 1u + 256u + 1u + 1u);
        EXPECT_EQ(events[0].kind, device_event::OPEN);
        EXPECT_EQ(events[0].value, std::uintptr_t(O_WRONLY));
        for (std::size_t i = 1; i <= 256; ++i) {
            ASSERT_EQ(events[i].kind, device_event::WRITE);
            ASSERT_EQ(events[i].length, 4096u);
            ASSERT_EQ(events[i].result, 4096);
            ASSERT_EQ(events[i].bytes, std::vector<std::uint8_t>(4096, 0));
        }
        EXPECT_EQ(events[257].kind, device_event::WRITE);
        EXPECT_EQ(events[257].result, 0);
        EXPECT_EQ(events[258].kind, device_event::CLOSE);
    }
    // Each erase is synced before its partition is closed.
    const auto &all = devs->events();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == device_event::CLOSE && all[i].path.rfind("/dev/fla", 0) == 0) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(all[i - 1].kind, device_event::SYNC) << all[i].path;
        }
}

TEST_F(factory_reset_test, erase_ends_at_the_first_write_that_gives_nothing) {
    struct {
        std::size_t size;
        int positive_writes;
        int result;
    } rows[] = {
        {0, 0, -1},             // the first write gives 0: nothing was erased
        {4096, 1, 0},           //
        {3 * 4096 + 100, 4, 0}, // the last block is cut to the 100 bytes left
        {mib, 256, 0},          //
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.size);
        add_used_flash("/dev/fla6", row.size);
        devs->clear_events();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(reset(), row.result);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, row.result < 0 ? "cannot erase /dev/fla6: nothing written\n" : "");
        int positive = 0;
        int ended = 0;
        for (const auto &ev : devs->events_of("/dev/fla6")) {
            if (ev.kind != device_event::WRITE)
                continue;
            ASSERT_EQ(ended, 0) << "write after the end";
            if (ev.result > 0)
                ++positive;
            else
                ++ended;
        }
        EXPECT_EQ(positive, row.positive_writes);
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(read_file("/dev/fla6"), std::string(row.size, '\0'));
        EXPECT_TRUE(all_bytes("/dev/fla7", '\0'));
    }
}

// An erase that leaves data behind is a failed reset: the user must not be
// told that a phone still holding its accounts was wiped. The end of the
// partition ("no space left" after at least one block) is no failure.
TEST_F(factory_reset_test, a_failing_erase_fails_the_reset_and_the_others_are_erased) {
    struct {
        const char *what;
        const char *partition;
        int err;
        int good_writes;
        const char *message;
        int result;
    } rows[] = {
        {"first write refused", "/dev/fla6", EIO, 0, "cannot erase /dev/fla6: Input/output error\n",
         -1},
        {"I/O error after three blocks", "/dev/fla6", EIO, 3,
         "cannot erase /dev/fla6: Input/output error\n", -1},
        {"no space at the first write", "/dev/fla6", ENOSPC, 0,
         "cannot erase /dev/fla6: No space left on device\n", -1},
        {"no space after three blocks", "/dev/fla6", ENOSPC, 3, "", 0},
        {"the first partition refused", "/dev/fla5", EIO, 0,
         "cannot erase /dev/fla5: Input/output error\n", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        store_settings(default_settings);
        settings_reset();
        fresh_display();
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            add_used_flash(p, 16384);
        devs->fail_write(row.partition, row.err, row.good_writes);
        devs->clear_events();
        int reader = make_svcctl_with_reader();
        ASSERT_GE(reader, 0);

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(reset_syscfg(), 0); // the reboot is requested all the same
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        devs->fail_write(row.partition, 0);

        EXPECT_EQ(err, row.message);
        EXPECT_EQ(out, row.result < 0
                           ? "!!!!!!  reset system config !!!!!!!!!!!\n RESET syscfg fail !!!! \n "
                           : "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
        auto shown = frames();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[1], render({screen_factory_reset,
                                    row.result < 0 ? screen_failed : screen_success})[1]);
        EXPECT_EQ(read_all(reader), "start reboot");
        ::close(reader);
        ::unlink(real_path("/tmp/svcctl").c_str());

        // The erase stopped where the writes did; the others went whole.
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
            SCOPED_TRACE(p);
            const std::string content = read_file(p);
            const std::size_t erased = std::strcmp(p, row.partition) == 0
                                           ? 4096u * static_cast<std::size_t>(row.good_writes)
                                           : content.size();
            EXPECT_EQ(content.substr(0, erased), std::string(erased, '\0'));
            EXPECT_EQ(content.substr(erased), std::string(content.size() - erased, '\xA5'));
        }
        EXPECT_EQ(stored_settings(), counter_record_1234_56);
    }
}

TEST_F(factory_reset_test, counter_record_holds_just_the_two_counters) {
    struct {
        const char *what;
        std::string settings;
        std::string record;
    } rows[] = {
        {"both counters", default_settings, counter_record_1234_56},
        {"no uptime", "BOOT_CYCLE_COUNTER=\"7\"\n",
         "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"7\"\n" + reset_finished},
        {"neither", "LCD=\"1\"\n",
         "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n" + reset_finished},
        {"empty values", "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n",
         "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n" + reset_finished},
        // The counter buffer takes 1023 characters; the rest is cut off, and
        // the mark starts a line of its own.
        {"uptime too long", "UPTIME_COUNTER=\"" + std::string(2000, '9') + "\"\n",
         ("UPTIME_COUNTER=\"" + std::string(2000, '9')).substr(0, 1023) + "\n" + reset_finished},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        store_settings(row.settings);
        settings_reset();
        ASSERT_EQ(reset(), 0);
        EXPECT_EQ(stored_settings(), row.record);
    }
}

TEST_F(factory_reset_test, a_failed_counter_save_is_reported_and_the_erase_goes_on) {
    devs->fail_open("/dev/syscfg", EIO);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    reset_syscfg();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_save_counter_error(err)) << err;
    EXPECT_EQ(out, "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
    for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_TRUE(all_bytes(p, '\0')) << p;
    auto shown = frames();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1], render({screen_factory_reset, screen_success})[1]);
}

// Settings that cannot be read have no counters to carry: the reset says
// so instead of saving them as empty values, which would lose them for good
// without a word, and it still erases everything.
TEST_F(factory_reset_test, counters_that_cannot_be_read_are_said_not_saved) {
    struct {
        const char *what;
        int damage_at; // -1: the device cannot be opened
        const char *why;
    } rows[] = {
        {"one damaged header byte", 60,
         "holds a damaged registry header: its digest does not match its entries"},
        {"a damaged magic", 1, "holds a damaged registry header: its first bytes are not \"REG\""},
        {"an erased region", -2, "holds no registry header (erased)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        store_settings(default_settings);
        std::string region = read_file("/dev/syscfg");
        if (row.damage_at >= 0)
            region[static_cast<std::size_t>(row.damage_at)] ^= 0x20;
        else
            region.assign(region.size(), '\0');
        write_file("/dev/syscfg", region);
        settings_reset();
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            add_used_flash(p, 16384);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(reset(), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string expected = std::string("cannot read the counters: /dev/syscfg ") +
                                     row.why + "; they are not saved\n";
        EXPECT_NE(err.find(expected), std::string::npos) << err;
        EXPECT_EQ(err.rfind("reset:", 0), 0u) << err;
        EXPECT_FALSE(has_save_counter_error(err)) << err;
        // Nothing is claimed: no counter lines, only the cleared mark.
        EXPECT_EQ(stored_settings(), reset_finished);
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            EXPECT_TRUE(all_bytes(p, '\0')) << p;
    }
}

TEST_F(factory_reset_test, a_partition_that_cannot_be_opened_fails_the_reset) {
    struct {
        const char *partition;
        int err;
        const char *message;
        std::vector<std::string> activity;
        bool counters_saved;
    } rows[] = {
        {"/dev/fla5",
         ENOENT,
         "cannot open /dev/fla5: No such file or directory\n",
         {"screen Factory Reset", "read /dev/syscfg", "cannot open /dev/fla5",
          "screen Reset Failed", "pause 4000 ms", "screen Reboot.", "cannot open /tmp/svcctl"},
         false},
        {"/dev/fla6",
         ENOENT,
         "cannot open /dev/fla6: No such file or directory\n",
         {"screen Factory Reset", "read /dev/syscfg", "open /dev/fla5", "write /dev/syscfg",
          "erase /dev/fla5", "cannot open /dev/fla6", "write /dev/syscfg", "screen Reset Failed",
          "pause 4000 ms", "screen Reboot.", "cannot open /tmp/svcctl"},
         true},
        {"/dev/fla7",
         EACCES,
         "cannot open /dev/fla7: Permission denied\n",
         {"screen Factory Reset", "read /dev/syscfg", "open /dev/fla5", "write /dev/syscfg",
          "erase /dev/fla5", "open /dev/fla6", "erase /dev/fla6", "cannot open /dev/fla7",
          "write /dev/syscfg", "screen Reset Failed", "pause 4000 ms", "screen Reboot.",
          "cannot open /tmp/svcctl"},
         true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.partition);
        store_settings(default_settings);
        settings_reset();
        fresh_display();
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            add_used_flash(p, 16384);
        devs->fail_open(row.partition, row.err);
        devs->clear_events();
        event_times.clear();

        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // No service controller: the reboot request fails, silently.
        EXPECT_EQ(reset_syscfg(), -1);
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(err, row.message);
        EXPECT_EQ(out, "!!!!!!  reset system config !!!!!!!!!!!\n RESET syscfg fail !!!! \n ");
        EXPECT_EQ(activity(), row.activity);
        EXPECT_EQ(stored_settings(),
                  row.counters_saved ? counter_record_1234_56 : default_settings);

        bool reached = true;
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"}) {
            if (std::strcmp(p, row.partition) == 0)
                reached = false;
            EXPECT_TRUE(all_bytes(p, reached ? '\0' : '\xA5')) << p;
        }
        devs->fail_open(row.partition, 0);
    }
}

TEST_F(factory_reset_test, reboot_request_needs_a_reader_on_the_endpoint) {
    std::string fifo = real_path("/tmp/svcctl");

    // Missing: nothing is created in its place.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reboot_device(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(access(fifo.c_str(), F_OK), 0);

    // A named pipe nobody reads: the non-blocking open fails at once.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    devs->clear_events();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reboot_device(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    auto events = devs->events_of("/tmp/svcctl");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, device_event::OPEN);
    EXPECT_EQ(events[0].value, std::uintptr_t(O_WRONLY | O_NONBLOCK));
    EXPECT_EQ(events[0].value, 2049u);
    EXPECT_LT(events[0].result, 0);

    // With a reader: the 12 bytes in one write, and the endpoint is closed.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    devs->clear_events();
    EXPECT_EQ(reboot_device(), 0);
    events = devs->events_of("/tmp/svcctl");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].kind, device_event::WRITE);
    EXPECT_EQ(events[1].length, 12u);
    EXPECT_EQ(events[2].kind, device_event::CLOSE);
    EXPECT_EQ(read_all(reader), "start reboot");
    ::close(reader);
}

TEST_F(factory_reset_test, a_failed_command_write_is_reported) {
    write_file("/tmp/svcctl", "");
    devs->fail_write("/tmp/svcctl", EIO);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(reboot_device(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "write occured error\n");
    auto events = devs->events_of("/tmp/svcctl");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, device_event::CLOSE);
}

TEST_F(factory_reset_test, without_a_controller_reboot_stays_on_the_panel) {
    EXPECT_EQ(reset_syscfg(), -1);
    auto shown = frames();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[2], render({screen_factory_reset, screen_success, screen_reboot})[2]);
    EXPECT_EQ(devs->last_frame(), shown[2]);
}

// A power cut during a factory reset, then the next start. The reset marks
// itself under way in the settings record before its first erase, so the
// next start either finds the device untouched (the cut came before the
// mark was down) or finishes the reset: never a phone that keeps part of
// its data after the user asked for a wipe.
class power_cut_test : public factory_reset_test {
  protected:
    static constexpr std::size_t partition_size = 16384;

    void prepare() {
        store_settings(default_settings);
        settings_reset();
        fresh_display();
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            add_used_flash(p, partition_size);
        devs->clear_events();
    }

    // The device operations the power cut counts, up to event `end`.
    long operations_before(std::size_t end) const {
        long n = 0;
        const auto &events = devs->events();
        for (std::size_t i = 0; i < end && i < events.size(); ++i)
            if (events[i].kind != device_event::CLOSE && events[i].kind != device_event::SYNC)
                ++n;
        return n;
    }

    // Runs fn with the power cut after `operations`; true when the cut came.
    template <typename Fn> bool with_power_cut(long operations, std::size_t torn, Fn fn) {
        devs->cut_power_after(operations, torn);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        fn();
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        bool cut = devs->power_was_cut();
        devs->cut_power_after(-1);
        return cut;
    }

    // The next start: what it printed on standard error.
    std::string next_start() {
        settings_reset();
        fresh_display();
        devs->clear_events();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        finish_factory_reset();
        ::testing::internal::GetCapturedStdout();
        return ::testing::internal::GetCapturedStderr();
    }

    bool untouched() {
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            if (!all_bytes(p, '\xA5'))
                return false;
        return true;
    }

    bool reset_done() {
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            if (!all_bytes(p, '\0'))
                return false;
        return stored_settings() == counter_record_1234_56;
    }

    enum class after_cut { untouched, finished_at_start, done_before };

    // After the next start: nothing done (the cut came before the mark was
    // down), the reset finished at the start with its screens and its word
    // on standard error, or nothing to do (the cut came after the last write).
    void expect_after_next_start(const std::string &err, after_cut expected) {
        if (expected == after_cut::untouched) {
            EXPECT_TRUE(untouched()) << "a partition was touched before the mark was down";
            EXPECT_EQ(stored_settings(), default_settings);
            EXPECT_EQ(err, "");
            return;
        }
        EXPECT_TRUE(reset_done()) << "settings: " << stored_settings();
        if (expected == after_cut::done_before) {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(frames().empty());
            return;
        }
        EXPECT_NE(err.find("reset: a factory reset was cut short (power lost?): finishing it\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("reset: the factory reset cut short is finished\n"), std::string::npos)
            << err;
        auto shown = frames();
        ASSERT_EQ(shown.size(), 3u);
        EXPECT_EQ(shown[1], render({screen_factory_reset, screen_success})[1]);
        // Finished once: a later start has nothing left to do.
        EXPECT_EQ(next_start(), "");
        EXPECT_TRUE(frames().empty());
    }

    // The operation numbers of the settings writes of an uncut reset: the
    // mark, then the counters alone.
    std::vector<long> registry_writes() {
        prepare();
        reset_syscfg();
        std::vector<long> found;
        for (std::size_t i = 0; i < devs->events().size(); ++i)
            if (devs->events()[i].path == "/dev/syscfg" &&
                devs->events()[i].kind == device_event::WRITE)
                found.push_back(operations_before(i));
        return found;
    }
};

TEST_F(power_cut_test, a_reset_cut_at_any_point_is_finished_at_the_next_start) {
    const std::vector<long> writes = registry_writes();
    ASSERT_EQ(writes.size(), 2u);
    const long total = operations_before(devs->events().size());

    // Before, during and after each erase and each registry write: every
    // operation of the reset is a cut point.
    for (long cut = 0; cut <= total; ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut after " << cut << " of " << total);
        prepare();
        ASSERT_EQ(with_power_cut(cut, 0, [] { reset_syscfg(); }), cut < total);
        const after_cut expected = cut <= writes[0]   ? after_cut::untouched
                                   : cut <= writes[1] ? after_cut::finished_at_start
                                                      : after_cut::done_before;
        expect_after_next_start(next_start(), expected);
    }
}

// A write that the cut tears: only its first bytes land. The record's
// digest covers the header only, so a torn settings write can leave the
// header new and the data old; the mark write and the last write are laid
// out so that either reading gives a whole reset.
TEST_F(power_cut_test, a_torn_registry_write_is_finished_or_leaves_the_device_untouched) {
    const std::vector<long> writes = registry_writes();
    ASSERT_EQ(writes.size(), 2u);
    struct {
        const char *what;
        std::size_t landed; // bytes of the 4096-byte block
    } tears[] = {
        {"inside the digest", 10},       {"inside the entries", 100},
        {"the header, no data", 212},    {"the header and part of the record", 800},
        {"all but the last byte", 4095},
    };
    for (std::size_t w = 0; w < writes.size(); ++w) {
        for (const auto &tear : tears) {
            SCOPED_TRACE(::testing::Message()
                         << (w == 0 ? "the mark: " : "the last write: ") << tear.what);
            prepare();
            ASSERT_TRUE(with_power_cut(writes[w], tear.landed, [] { reset_syscfg(); }));
            const std::string err = next_start();
            if (w == 1) {
                // Every partition was erased before the last write.
                for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
                    EXPECT_TRUE(all_bytes(p, '\0')) << p;
                EXPECT_EQ(stored_settings(), counter_record_1234_56);
            } else {
                // The mark may or may not have landed; nothing is ever half done.
                EXPECT_TRUE(untouched() || reset_done()) << stored_settings();
                if (!untouched()) {
                    EXPECT_NE(err.find("finishing it"), std::string::npos) << err;
                }
            }
        }
    }
}

// The next start may be cut as well: each start finishes what is left.
TEST_F(power_cut_test, a_finishing_reset_cut_again_is_finished_by_the_start_after) {
    const std::vector<long> writes = registry_writes();
    ASSERT_EQ(writes.size(), 2u);
    // The first cut: in the middle of the erases.
    const long first_cut = (writes[0] + writes[1]) / 2;
    prepare();
    ASSERT_TRUE(with_power_cut(first_cut, 0, [] { reset_syscfg(); }));
    settings_reset();
    fresh_display();
    devs->clear_events();
    with_power_cut(-1, 0, [] { finish_factory_reset(); });
    const long total = operations_before(devs->events().size());
    for (long cut = 0; cut < total; ++cut) {
        SCOPED_TRACE(::testing::Message() << "second cut after " << cut << " of " << total);
        prepare();
        ASSERT_TRUE(with_power_cut(first_cut, 0, [] { reset_syscfg(); }));
        settings_reset();
        fresh_display();
        ASSERT_TRUE(with_power_cut(cut, 0, [] { finish_factory_reset(); }));
        const std::string err = next_start();
        // Whatever the second cut left, the start after it ends with the
        // reset done; it has something to finish unless the cut came after
        // the finishing reset's last write.
        EXPECT_TRUE(reset_done()) << "settings: " << stored_settings();
        EXPECT_EQ(next_start(), "");
        (void)err;
    }
}

} // namespace
} // namespace pandel
