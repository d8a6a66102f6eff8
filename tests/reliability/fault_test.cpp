// Device and system faults: each must cost a clear report (in the server's
// own words where it has them) and nothing more. After every fault the
// server still serves: a client's text screen is drawn and its keys come
// back as packets. Faults of the registry change nothing in the region but
// the header and the record being written.
#include "display/nb_window.h"
#include "display/window.h"
#include "server/keymap.h"
#include "server/pandel.h"
#include "system/registry.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/device_setup.h"
#include "tests/server/server_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pandel::testing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr const char *settings = "LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n"
                                 "UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\n";

class fault_test : public server_test {
  protected:
    fault_test() {
        devs->add_flash("/dev/fla5", 8192);
        devs->add_flash("/dev/fla6", 8192);
        devs->add_flash("/dev/fla7", 8192);
        install_pictures(real_path("/usr/etc/icon"));
        install_settings(settings);
    }

    void start_server() { ASSERT_TRUE(start()) << "pandel_init failed"; }

    // The proof that the server still serves: a new client's text screen is
    // drawn (a frame goes to the display while it is shown) and a key
    // pressed for it comes back as its packet.
    void expect_serving() {
        auto client = connect();
        const int frames = frame_writes();
        client->send_frame('T', "disp\n<MStill here\n");
        pump();
        EXPECT_GT(frame_writes(), frames) << "the screen was not written";
        EXPECT_EQ(std::strcmp(ctx()->active->text.get(), "disp\n<MStill here\n"), 0);
        press(97);
        EXPECT_EQ(receive(*client, 6), "K0001W");
    }

    // Whole frames sent to the display, whether it took them or not.
    int frame_writes() const {
        int n = 0;
        for (const auto &ev : devs->events_of("/dev/glcd"))
            n += ev.kind == device_event::WRITE && ev.length == shadow_fb_size;
        return n;
    }

    // Holds key 3 for 11 s and lets it go: the factory reset runs.
    void factory_reset(test_client &client) {
        client.send_frame('T', "disp\n<MIdle\n");
        pump();
        press(3);
        pump();
        app_advance_clock(11000);
        press(0x80 | 3);
        pump();
        // The press of key 3 was reported as 'h'.
        EXPECT_EQ(client.received(), "K0001h");
    }

    bool logged(int level, const std::string &text) const {
        for (const auto &line : logs_containing(text))
            if (line.level == level)
                return true;
        return false;
    }
};

// The display failing from the start: the frame write, or the requests
// around it. Either is reported on standard error in the display's words;
// the requests failing still let every frame through. Once the display
// works again the next screen reaches it.
struct display_fault {
    const char *name;
    int write_error; // 0: writes work
    std::vector<std::pair<unsigned long, int>> request_errors;
    std::vector<const char *> reported;
};

void PrintTo(const display_fault &fault, std::ostream *out) {
    *out << fault.name;
}

class display_fault_test : public fault_test,
                           public ::testing::WithParamInterface<display_fault> {};

TEST_P(display_fault_test, is_reported_and_the_server_goes_on) {
    const display_fault &fault = GetParam();
    devs->fail_write("/dev/glcd", fault.write_error);
    for (const auto &[request, error] : fault.request_errors)
        devs->fail_request("/dev/glcd", request, error);
    CaptureStderr();
    start_server();
    expect_serving();
    const std::string err = GetCapturedStderr();
    for (const char *line : fault.reported)
        EXPECT_NE(err.find(line), std::string::npos) << line << " not in:\n" << err;
    EXPECT_EQ(devs->frames_written() > 0, fault.write_error == 0);

    devs->fail_write("/dev/glcd", 0);
    for (const auto &request_error : fault.request_errors)
        devs->fail_request("/dev/glcd", request_error.first, 0);
    const int frames = devs->frames_written();
    expect_serving();
    EXPECT_GT(devs->frames_written(), frames);
}

INSTANTIATE_TEST_SUITE_P(
    fault_test, display_fault_test,
    ::testing::Values(display_fault{"write", EIO, {}, {"write oled failed: Input/output error\n"}},
                      display_fault{"requests",
                                    0,
                                    {{8, EIO}, {12, ENOTTY}, {14, EIO}, {2, EIO}},
                                    {"ioctl Input/output error\n",
                                     "ioctl Inappropriate ioctl for device\n"}}),
    [](const ::testing::TestParamInfo<display_fault> &row) { return row.param.name; });

TEST_F(fault_test, gpio_missing_costs_one_line_per_switch) {
    devs->fail_open("/dev/gpio", ENOENT);
    start_server();
    ASSERT_EQ(ctx()->lcd_backlight, 1);
    expect_serving();
    const auto lines = logs_containing("SYS ERROR: No such file or directory");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, 1);
    EXPECT_EQ(lines.front().function, "back_light");
    // The timer still runs and its expiry tries again, with the same report.
    const std::size_t before = lines.size();
    app_advance_clock(30000);
    EXPECT_GT(logs_containing("SYS ERROR: No such file or directory").size(), before);
    expect_serving();
}

// Each picture fault leaves the window that would have received it as it
// was: the root picture of a missing, cut or undersized file stays the
// transparent one it is created with.
TEST_F(fault_test, pictures_missing_cut_or_of_the_wrong_size) {
    const std::string icons = real_path("/usr/etc/icon");
    struct {
        const char *what;
        std::string startup; // empty: no file
        int level;           // of the report, 0: none looked for
        const char *report;
        bool root_changed;
    } rows[] = {
        {"missing", "", 4, "open /usr/etc/icon/startup.bmp failed! No such file or directory",
         false},
        // The header claims a pixel area of which nothing can be read.
        {"header only", bmp_picture(160, 128, 1).substr(0, 54), 1, "SYS ERROR: ", false},
        {"a 16 x 16 icon", bmp_picture(16, 16, 1), 4,
         "/usr/etc/icon/startup.bmp: 768 pixel bytes, the window needs 61440", false},
        {"negative height",
         [] {
             std::string b = bmp_picture(160, 128, 1);
             b[25] = static_cast<char>(0x80);
             return b;
         }(),
         4, "get image info failed!", false},
        // Half the pixel area: the header's size counts, the tail is black.
        {"cut in half", bmp_picture(160, 128, 1).substr(0, 54 + 30720), 0, nullptr, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.startup.empty())
            std::remove((icons + "/startup.bmp").c_str());
        else
            write_file("/usr/etc/icon/startup.bmp", row.startup);
        logs.clear();
        start_server();
        ASSERT_NE(display_record().root, nullptr);
        bool changed = false;
        for (int i = 0; i < 160 * 128; ++i)
            changed = changed || display_record().root->pixels[i] != -1;
        EXPECT_EQ(changed, row.root_changed);
        if (row.root_changed) {
            // The last row comes from the zero tail: black.
            EXPECT_EQ(display_record().root->pixels[160 * 127], 0);
        }
        if (row.report != nullptr) {
            EXPECT_TRUE(logged(row.level, row.report)) << row.report;
        }
        expect_serving();
        pandel_shutdown();
        dev_close(display_record().oled_fd);
        display_record().oled_fd = -1;
        framework_reset();
        nb_window_reset();
    }
    // The icon commands with their files gone: logged, nothing drawn, the
    // frame written as ever.
    std::remove((icons + "/mute.bmp").c_str());
    std::remove((icons + "/wallpaper.bmp").c_str());
    start_server();
    auto client = connect();
    const int frames = devs->frames_written();
    client->send_frame('B', std::string("\x02\x01", 2));
    client->send_frame('W', "");
    pump();
    EXPECT_TRUE(logged(4, "open /usr/etc/icon/mute.bmp failed! No such file or directory"));
    EXPECT_TRUE(logged(4, "open /usr/etc/icon/wallpaper.bmp failed! No such file or directory"));
    EXPECT_EQ(devs->frames_written(), frames + 1);
    expect_serving();
}

TEST_F(fault_test, registry_device_short_loses_only_the_counters) {
    write_file("/dev/syscfg", std::string(100, '\x5A'));
    start_server();
    auto client = connect();
    CaptureStderr();
    factory_reset(*client);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("cannot read registry header: "), std::string::npos) << err;
    EXPECT_NE(err.find(":Save counter error.\n"), std::string::npos) << err;
    EXPECT_EQ(read_file("/dev/syscfg"), std::string(100, '\x5A'));
    // The rest of the reset went on: every partition erased.
    for (const char *flash : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
        EXPECT_EQ(read_file(flash), std::string(8192, '\0')) << flash;
    expect_serving();
}

TEST_F(fault_test, registry_damaged_keeps_every_byte_but_header_and_record) {
    // A region of noise: no valid header, bytes everywhere.
    std::string region(40960, '\0');
    for (std::size_t i = 0; i < region.size(); ++i)
        region[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    write_file("/dev/syscfg", region);
    start_server();
    auto client = connect();
    CaptureStderr();
    factory_reset(*client);
    const std::string err = GetCapturedStderr();
    // The counters cannot be read: said, and not claimed as saved.
    EXPECT_NE(err.find(": cannot read the counters: /dev/syscfg holds a damaged registry header"),
              std::string::npos)
        << err;
    const std::string after = read_file("/dev/syscfg");
    ASSERT_EQ(after.size(), region.size());
    const std::string record = "PANDEL_RESET_UNDER_WAY=\"0\"\n";
    // The default header, "syscfg" at byte 768, its length that of the record.
    EXPECT_EQ(check_header(reinterpret_cast<const std::uint8_t *>(after.data())), 1);
    EXPECT_EQ(after.substr(768, record.size()), record);
    for (std::size_t i = registry_header_size; i < after.size(); ++i) {
        if (i >= 768 && i < 768 + record.size())
            continue;
        ASSERT_EQ(after[i], region[i]) << "byte " << i << " changed";
    }
    expect_serving();
}

TEST_F(fault_test, flash_partition_missing_fails_the_reset_and_reboots_anyway) {
    devs->fail_open("/dev/fla6", ENOENT);
    // A service controller listening on its endpoint.
    const std::string svcctl = real_path("/tmp/svcctl");
    ASSERT_EQ(mkfifo(svcctl.c_str(), 0600), 0);
    int controller = ::open(svcctl.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(controller, 0);
    start_server();
    auto client = connect();
    CaptureStderr();
    factory_reset(*client);
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("cannot open /dev/fla6: No such file or directory\n"), std::string::npos)
        << err;
    // The first partition was erased and the counters saved before.
    EXPECT_EQ(read_file("/dev/fla5"), std::string(8192, '\0'));
    char command[32] = {};
    EXPECT_EQ(::read(controller, command, sizeof command), 12);
    EXPECT_STREQ(command, "start reboot");
    ::close(controller);
    // The reset is over: the key map takes keys again and the server serves.
    expect_serving();
}

TEST_F(fault_test, service_endpoint_missing_leaves_the_server_serving) {
    start_server();
    auto client = connect();
    CaptureStderr();
    factory_reset(*client);
    const std::string err = GetCapturedStderr();
    // A missing endpoint is no error of the server's: nothing is reported.
    EXPECT_EQ(err.find("write occured error"), std::string::npos);
    EXPECT_EQ(err.find("cannot open"), std::string::npos);
    EXPECT_TRUE(logs_containing("FAILED").empty());
    // The last screen of the reset stays up; the client still gets its keys.
    press(97);
    EXPECT_EQ(receive(*client, 6), "K0001W");
    expect_serving();
}

TEST_F(fault_test, socket_path_taken_by_a_regular_file) {
    write_file("/tmp/pandel.0", "not a socket");
    EXPECT_EQ(pandel_init(), -1);
    ASSERT_EQ(logs_containing("FAILED").size(), 1u);
    EXPECT_EQ(logs_containing("FAILED").front().level, 2);
    EXPECT_EQ(logs_containing("FAILED").front().function, "pandel_init");
    // The file is somebody's: it is left exactly as it was.
    EXPECT_EQ(read_file("/tmp/pandel.0"), "not a socket");
}

TEST_F(fault_test, more_clients_than_descriptors) {
    start_server();
    auto first = connect();
    first->send_frame('T', "disp\n<MFirst\n");
    pump();
    // The clients' sockets exist before the limit comes down, so that only
    // the server's accepts run out of descriptors.
    constexpr int waiting = 12;
    std::vector<int> sockets;
    for (int i = 0; i < waiting; ++i)
        sockets.push_back(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(open_descriptors()) + 3;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    for (int fd : sockets)
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    pump(200);
    // The loop does not spin on a listening socket it cannot accept from.
    EXPECT_EQ(app_run_once(0), 0);
    const auto refused = logs_containing("SYS ERROR: Too many open files");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front().level, 1);
    EXPECT_EQ(refused.front().function, "pandel_listen_callback");
    EXPECT_LE(refused.size(), 2u);

    // Those already connected are served: the newest accepted one has the keys.
    int connected = 0;
    for (uiconn *c = ctx()->active; c != nullptr; c = c->next)
        ++connected;
    EXPECT_GE(connected, 1);
    EXPECT_LT(connected, 1 + waiting);
    press(97);
    pump();
    int keyed = 0;
    for (int fd : sockets) {
        char buf[64] = {};
        if (::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT) == 6 && std::string(buf) == "K0001W")
            ++keyed;
    }
    EXPECT_EQ(keyed, 1) << "the active client did not get its key";

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A second on, accepting resumes and every waiting client gets in.
    app_advance_clock(1000);
    pump(200);
    connected = 0;
    for (uiconn *c = ctx()->active; c != nullptr; c = c->next)
        ++connected;
    EXPECT_EQ(connected, 1 + waiting);
    for (int fd : sockets)
        ::close(fd);
    pump(200);
    EXPECT_EQ(ctx()->active, ctx()->primary);
    expect_serving();
}

// The keypad's stream ending (a driver gone, the simulator's keypad closed)
// once made the loop run the keypad callback on every pass; dropping the
// keypad instead stopped the keys for good. It is closed and opened again
// once a second on the server's clock, with nothing run in between.
TEST_F(fault_test, keypad_at_end_of_stream_comes_back_without_spinning) {
    start_server();
    auto client = connect();
    client->send_frame('T', "disp\n<MKeys\n");
    pump();
    auto opens = [this] {
        int n = 0;
        for (const auto &ev : devs->events_of("/dev/kbd"))
            n += ev.kind == device_event::OPEN;
        return n;
    };
    devs->fail_open("/dev/kbd", ENODEV); // the driver is gone for a while
    devs->replace_keypad();              // the open stream ends
    devs->clear_events();
    EXPECT_EQ(app_run_once(0), 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(app_run_once(0), 0) << "the loop spins on a closed keypad";
    ASSERT_EQ(devs->events_of("/dev/kbd").size(), 1u);
    EXPECT_EQ(devs->events_of("/dev/kbd")[0].kind, device_event::CLOSE);
    ASSERT_EQ(logs_containing("keypad closed").size(), 1u);
    EXPECT_EQ(logs_containing("keypad closed").front().level, 2);

    // One try a second, quietly.
    app_advance_clock(999);
    EXPECT_EQ(opens(), 0);
    app_advance_clock(1);
    EXPECT_EQ(opens(), 1);
    app_advance_clock(3000);
    EXPECT_EQ(opens(), 4);
    EXPECT_EQ(logs_containing("keypad").size(), 1u);
    // Screens are still drawn.
    const int frames = frame_writes();
    client->send_frame('T', "disp\n<MNo keys\n");
    pump();
    EXPECT_GT(frame_writes(), frames);

    // The driver is back: the next try opens it, one line says so, and the
    // keys flow again.
    devs->fail_open("/dev/kbd", 0);
    app_advance_clock(1000);
    EXPECT_EQ(opens(), 5);
    EXPECT_GE(ctx()->kbd_fd, 0);
    ASSERT_EQ(logs_containing("keypad open again").size(), 1u);
    app_advance_clock(5000);
    EXPECT_EQ(opens(), 5);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(app_run_once(0), 0);
    press(97);
    EXPECT_EQ(receive(*client, 6), "K0001W");
}

// Standard output and error into a pipe that nobody reads (a hung logger, a
// stalled journal): once the pipe is full every log line would wait for a
// reader that never comes, and the panel with it. The server goes on; the
// lines it could not write are counted, and once the pipe is drained one
// line says how many.
TEST_F(fault_test, a_log_pipe_nobody_reads_never_stops_the_server) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[1]);
    log_stream_fold(true);

    // Nothing may be printed by the test itself until the streams are back.
    start_server();
    auto client = connect();
    constexpr int rounds = 3000;
    int keys_served = 0;
    const int frames_before = frame_writes();
    for (int round = 0; round < rounds; ++round) {
        client->send_frame('T', "disp\n<MRound " + std::to_string(round) + "\n");
        pump();
        press(83);
        if (receive(*client, 6) == "K00011")
            ++keys_served;
        // A quarter of a second a round: no line comes fast enough to fold.
        app_advance_clock(250);
    }
    const int frames = frame_writes() - frames_before;
    std::string first, second;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        first.append(buf, static_cast<std::size_t>(n));
    // The pipe takes writes again; the loop tries a second after the last drop.
    app_advance_clock(1000);
    pump();
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
        second.append(buf, static_cast<std::size_t>(n));
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(p[0]);

    EXPECT_EQ(keys_served, rounds);
    EXPECT_GE(frames, rounds);
    // The pipe held what it could (whole lines), the rest was counted.
    EXPECT_GT(first.size(), 60000u);
    EXPECT_EQ(first.find("dropped"), std::string::npos);
    EXPECT_NE(second.find(" lines dropped: the stream did not take them\n"), std::string::npos)
        << second.substr(0, 200);
    expect_serving();
}

// A client that stays connected but never reads: every key adds a packet to
// its queue. Past the limit it is closed once, as if it had gone; the heap
// stays flat however many keys follow, and the other client is served.
TEST_F(fault_test, a_client_that_never_reads_is_closed_once_at_its_queue_limit) {
    start_server();
    auto reader = connect();
    uiconn *reader_conn = ctx()->active;
    reader->send_frame('T', "disp\n<MReads\n");
    auto hung = connect();
    uiconn *hung_conn = ctx()->active;
    hung->send_frame('T', "disp\n<MHung\n");
    pump();
    const std::string keys(1000, static_cast<char>(97));
    std::size_t reader_bytes = 0;
    std::size_t heap_after_close = 0;
    std::vector<log_line> cut_off;
    bool closed = false;
    for (int chunk = 0; chunk < 100; ++chunk) { // 100,000 key bytes
        ASSERT_EQ(::write(devs->keypad_feed_fd(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
        // The reader reads as the keys come; the hung client never does.
        for (int pass = 0; pass < 100000 && app_run_once(0) > 0; ++pass)
            reader_bytes += reader->received().size();
        reader_bytes += reader->received().size();
        // What the test itself keeps of every key must not count as heap.
        for (const auto &line : logs_containing("stopped reading"))
            cut_off.push_back(line);
        logs.clear();
        devs->clear_events();
        if (!closed) {
            closed = ctx()->active != hung_conn;
            if (!closed)
                ASSERT_LE(hung_conn->out_bytes, OUTQ_LIMIT);
            else
                heap_after_close = heap_in_use();
        }
    }
    ASSERT_TRUE(closed) << "the client that never reads was never closed";
    const std::size_t heap_at_end = heap_in_use();
    EXPECT_LT(heap_at_end, heap_after_close + 16384)
        << "the heap grew by " << heap_at_end - heap_after_close << " bytes after the close";

    ASSERT_EQ(cut_off.size(), 1u);
    EXPECT_EQ(cut_off[0].function, "uiconn_write_to_user");
    EXPECT_NE(cut_off[0].message.find("pid " + std::to_string(getpid())), std::string::npos);
    EXPECT_NE(cut_off[0].message.find("65536 bytes"), std::string::npos);

    // The reader took the screen back as the primary and got every key
    // pressed from the close on.
    EXPECT_EQ(ctx()->active, reader_conn);
    EXPECT_EQ(ctx()->primary, reader_conn);
    EXPECT_EQ(reader_conn->next, nullptr);
    EXPECT_GT(reader_bytes, 6u * 80000);
    EXPECT_EQ(reader_bytes % 6, 0u);
    // The hung client finds the end of its stream behind what it was sent.
    std::string rest = hung->received();
    EXPECT_EQ(rest.substr(0, 6), "K0001W");
    char byte;
    EXPECT_EQ(::recv(hung->fd, &byte, 1, MSG_DONTWAIT), 0);
    expect_serving();
}

} // namespace
} // namespace pandel::testing
