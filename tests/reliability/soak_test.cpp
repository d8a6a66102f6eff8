// A soak of the server under load, bounded in time and in count. The server
// runs in a child process on the system clock with the simulated devices
// (recording display and backlight line, keypad pipe, flash partitions,
// the five pictures and a settings record), exactly as pandel_init builds
// it. The test process drives it over real sockets:
//
// - a few hundred clients connect and leave: some send valid frames of the
//   whole command set and read their packets, some send garbage and frames
//   with bad lengths, some stop in mid-frame and stay silent, some never
//   read their packets while keys are pressed;
// - bursts of key bytes flood the keypad, with short taps of key 3;
// - all the while a probe client comes back again and again: each time it
//   must get its screen drawn (a frame written while its text is shown)
//   and the key packet of a key pressed for it.
//
// The child reports its heap bytes and descriptors every 200 ms and each
// frame drawn for the probe. After the load every client has gone: the
// server must hold the descriptors it held after the warm-up and no more
// heap, must never have started a factory reset, must exit cleanly when
// told to, and its standard error must hold no sanitizer report.
//
// PANDEL_SOAK_SECONDS sets the length of the load (default 30).
#include "display/window.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "server/core_state.h"
#include "server/pandel.h"
#include "tests/support/device_setup.h"
#include "tests/support/frames.h"
#include "tests/support/sockets.h"
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pandel::testing {
namespace {

using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int max_churn_clients = 24;
constexpr int max_clients_total = 600;
constexpr long max_keys_total = 60000;
// A probe that waits this long for its screen or its key: the server hangs.
constexpr milliseconds probe_deadline{10000};
constexpr std::size_t heap_slack = 64 * 1024;

// ---- the server's side (child process) -------------------------------------

int child_report_fd = -1;

void report(const std::string &line) {
    // Never blocks the server: a full pipe loses the line, and the test
    // then sees a probe without its frame.
    if (::write(child_report_fd, line.data(), line.size()) < 0) {
    }
}

void stats_tick(void *) {
    char line[96];
    std::snprintf(line, sizeof line, "S %zu %d %ld\n", heap_in_use(), open_descriptors(),
                  resident_kib());
    report(line);
}

void control_event(void *, int) {
    app_stop();
}

[[noreturn]] void run_server(virtual_devices &devs, int report_fd, int control_fd,
                             const std::string &stderr_path) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    int err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err_fd, 2);
    std::signal(SIGPIPE, SIG_IGN);
    child_report_fd = report_fd;
    fcntl(report_fd, F_SETFL, fcntl(report_fd, F_GETFL) | O_NONBLOCK);

    set_clock(nullptr);
    set_devices(&devs);
    set_log_sink(nullptr, nullptr);
    core_reset();
    devs.keep_events = false;
    devs.on_event = [](const device_event &ev) {
        if (ev.kind == device_event::OPEN && ev.path == "/dev/fla5")
            report("R\n");
        if (ev.kind != device_event::WRITE || ev.path != "/dev/glcd" || ev.length != shadow_fb_size)
            return;
        pandel_ctx *ctx = pandel_server();
        if (ctx == nullptr || ctx->active == nullptr || !ctx->active->text)
            return;
        if (const char *at = std::strstr(ctx->active->text.get(), "probe-"))
            report("F " + std::to_string(std::atol(at + 6)) + "\n");
    };
    if (pandel_init() != 0) {
        report("X\n");
        std::exit(3);
    }
    register_sock(control_fd, EVENT_IN, nullptr, control_event);
    timer_handle stats = create_timer(200, nullptr, stats_tick);
    start_timer(stats, 2);
    stats_tick(nullptr);
    app_run();
    core_reset();
    std::fflush(stderr);
    // exit, not _exit: the leak check of the sanitizer build runs at exit.
    std::exit(0);
}

// ---- the test's side ---------------------------------------------------------

struct server_stats {
    std::size_t heap = 0;
    int fds = 0;
    long rss_kib = 0;
};

// Lines from the child, read by a thread of their own.
class report_reader {
  public:
    explicit report_reader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~report_reader() {
        thread_.join();
        ::close(fd_);
    }
    report_reader(const report_reader &) = delete;
    report_reader &operator=(const report_reader &) = delete;

    server_stats latest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }
    // The stats of a report that arrives after this call.
    server_stats next_stats() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long seen = stats_count_;
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stats_count_ > seen + 1; });
        return latest_;
    }
    server_stats peak() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }
    bool wait_frame(long token, milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return frames_.count(token) > 0; });
    }
    bool reset_seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reset_seen_;
    }

  private:
    void run() {
        std::string pending;
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                handle(pending.substr(0, newline));
                pending.erase(0, newline + 1);
            }
        }
    }
    void handle(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::istringstream in(line);
        char kind = 0;
        in >> kind;
        if (kind == 'S') {
            in >> latest_.heap >> latest_.fds >> latest_.rss_kib;
            peak_.heap = std::max(peak_.heap, latest_.heap);
            peak_.fds = std::max(peak_.fds, latest_.fds);
            peak_.rss_kib = std::max(peak_.rss_kib, latest_.rss_kib);
            ++stats_count_;
        } else if (kind == 'F') {
            long token = 0;
            in >> token;
            frames_.insert(token);
        } else if (kind == 'R') {
            reset_seen_ = true;
        }
        cv_.notify_all();
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    server_stats latest_;
    server_stats peak_;
    long stats_count_ = 0;
    std::set<long> frames_;
    bool reset_seen_ = false;
    std::thread thread_;
};

// A client socket that never blocks the driver; the listen backlog may be
// full for a moment while the server draws.
int connect_to(const std::string &path) {
    int fd = connect_unix(path, 200);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void discard_input(int fd) {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

struct load_figures {
    long clients = 0;
    long valid_frames = 0;
    long invalid_frames = 0;
    long stalled_clients = 0;
    long silent_readers = 0;
    std::atomic<long> keys{0};
    long probe_rounds = 0;
    long probe_failures = 0;
    double worst_screen_ms = 0;
    double worst_key_ms = 0;
};

class load_driver {
  public:
    load_driver(std::string socket_path, int keypad_fd, report_reader &reports, unsigned seed)
        : socket_path_(std::move(socket_path)), keypad_fd_(keypad_fd), reports_(reports),
          rng_(seed) {}

    void run(std::chrono::seconds length, load_figures &figures) {
        deadline_ = steady::now() + length;
        std::thread probe([&] { probe_loop(figures); });
        churn_loop(figures);
        probe.join();
    }

  private:
    enum class kind { valid, garbage, stalled, silent };
    struct churn_client {
        int fd;
        kind k;
        int actions_left;
        steady::time_point close_at;
    };

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    std::string valid_frame() {
        static const char *const inputs[] = {"disp\n<MEnter number\n<i1\n",
                                             "disp\n<MName\n<i1\n\nnotify\n<Mletters\n"};
        switch (pick(0, 15)) {
        case 0:
            return frame('T', "disp\n<Mline " + std::to_string(pick(0, 999)) + "\n");
        case 1:
            return frame('w', "disp\n<LFull\n<Sscreen text of the soak\n\nnotify\n<M \n");
        case 2:
            return frame('M', "Title\nOne\n<ZTwo\n<RThree\nFour\nFive\nSix\nSeven\nEight");
        case 3:
            return frame("iIpP"[pick(0, 3)], inputs[pick(0, 1)]);
        case 4:
            return frame('S', pick(0, 1) ? "ALPHABET" : "DTMF");
        case 5: {
            std::string payload = {static_cast<char>(pick(2, 4)), static_cast<char>(pick(0, 6))};
            return frame('B', payload);
        }
        case 6:
            return frame('o', pick(0, 1) ? "lock" : "unlock");
        case 7:
            return frame('o', "dison");
        case 8:
            return frame('m', std::to_string(pick(0, 99999)));
        case 9:
            return frame('t', "3");
        case 10:
            return frame('L', "5");
        case 11:
            return frame('G', "");
        case 12:
            return frame('W', "");
        case 13:
            return frame('o', "disoff");
        default:
            return frame('T', "notify\n<Mstatus " + std::to_string(pick(0, 9)) + "\n");
        }
    }

    std::string garbage() {
        switch (pick(0, 4)) {
        case 0: { // raw bytes
            std::string bytes(static_cast<std::size_t>(pick(1, 200)), '\0');
            for (char &c : bytes)
                c = static_cast<char>(pick(0, 255));
            return bytes;
        }
        case 1:
            return std::string("T-005hello");
        case 2:
            return std::string("Sabcd") + "ALPHABET";
        case 3: // an unknown command with a payload
            return frame(static_cast<char>(pick(128, 255)), std::string(pick(0, 40), 'x'));
        default: // a menu of nothing but line ends and prefixes
            return frame('M', std::string(pick(1, 300), "\n<Z<R"[pick(0, 4)]));
        }
    }

    void press(std::uint8_t raw, load_figures &figures) {
        // Several threads write single bytes: each write is atomic on a pipe.
        if (::write(keypad_fd_, &raw, 1) == 1)
            ++figures.keys;
    }

    void key_burst(load_figures &figures) {
        const int count = pick(20, 250);
        for (int i = 0; i < count && figures.keys < max_keys_total; ++i) {
            auto raw = static_cast<std::uint8_t>(pick(0, 255));
            // Key 3 only in short taps: a long hold would start the reset,
            // which holds the loop by design.
            if ((raw & 0x7F) == 3)
                raw = 83;
            press(raw, figures);
        }
        if (pick(0, 3) == 0) {
            press(3, figures);
            press(0x80 | 3, figures);
        }
    }

    void connect_client(load_figures &figures) {
        std::unique_lock<std::mutex> lock(connect_mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return; // a probe round is running: it must stay the newest client
        int fd = connect_to(socket_path_);
        if (fd < 0)
            return;
        ++figures.clients;
        const int roll = pick(0, 9);
        churn_client c{fd, kind::valid, pick(1, 12), steady::now() + milliseconds(pick(200, 3000))};
        if (roll >= 4 && roll < 6) {
            c.k = kind::garbage;
        } else if (roll == 6 || roll == 7) {
            c.k = kind::stalled;
            ++figures.stalled_clients;
            // Half a frame, then silence until it goes.
            send_all(fd, pick(0, 1) ? "T0100disp\n<Mhal" : "M99");
        } else if (roll >= 8) {
            c.k = kind::silent;
            ++figures.silent_readers;
            send_all(fd, frame('i', "disp\n<MNever read\n<i1\n"));
            ++figures.valid_frames;
            key_burst(figures);
        }
        clients_.push_back(c);
    }

    void act(churn_client &c, load_figures &figures) {
        switch (c.k) {
        case kind::valid:
            for (int i = pick(1, 3); i > 0; --i)
                if (send_all(c.fd, valid_frame()))
                    ++figures.valid_frames;
            discard_input(c.fd);
            --c.actions_left;
            break;
        case kind::garbage:
            if (send_all(c.fd, garbage()))
                ++figures.invalid_frames;
            discard_input(c.fd);
            --c.actions_left;
            break;
        case kind::stalled:
        case kind::silent:
            break;
        }
    }

    void close_client(std::size_t i) {
        ::close(clients_[i].fd);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void churn_loop(load_figures &figures) {
        while (steady::now() < deadline_) {
            const int action = pick(0, 9);
            if (action <= 2 && static_cast<int>(clients_.size()) < max_churn_clients &&
                figures.clients < max_clients_total) {
                connect_client(figures);
            } else if (action <= 7 && !clients_.empty()) {
                const auto i =
                    static_cast<std::size_t>(pick(0, static_cast<int>(clients_.size()) - 1));
                act(clients_[i], figures);
                const bool done = (clients_[i].k == kind::valid || clients_[i].k == kind::garbage)
                                      ? clients_[i].actions_left <= 0
                                      : steady::now() >= clients_[i].close_at;
                if (done)
                    close_client(i);
            } else if (action == 8) {
                key_burst(figures);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(pick(200, 2000)));
        }
        while (!clients_.empty())
            close_client(clients_.size() - 1);
    }

    void probe_loop(load_figures &figures) {
        long token = 0;
        while (steady::now() < deadline_) {
            std::this_thread::sleep_for(milliseconds(50));
            std::lock_guard<std::mutex> lock(connect_mutex_);
            int fd = connect_to(socket_path_);
            if (fd < 0) {
                ++figures.probe_failures;
                continue;
            }
            ++token;
            ++figures.probe_rounds;
            const auto t0 = steady::now();
            send_all(fd, frame('T', "disp\n<Mprobe-" + std::to_string(token) + "\n"));
            if (!reports_.wait_frame(token, probe_deadline)) {
                ++figures.probe_failures;
                ::close(fd);
                continue;
            }
            const auto t1 = steady::now();
            press(97, figures); // 'W': no second character, whatever the function key
            std::string got;
            bool keyed = false;
            while (!keyed && steady::now() - t1 < probe_deadline) {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 100);
                char buf[4096];
                ssize_t n;
                while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
                    got.append(buf, static_cast<std::size_t>(n));
                keyed = got.find("K0001W") != std::string::npos;
            }
            const auto t2 = steady::now();
            ::close(fd);
            if (!keyed) {
                ++figures.probe_failures;
                continue;
            }
            using ms = std::chrono::duration<double, std::milli>;
            figures.worst_screen_ms = std::max(figures.worst_screen_ms, ms(t1 - t0).count());
            figures.worst_key_ms = std::max(figures.worst_key_ms, ms(t2 - t1).count());
        }
    }

    std::string socket_path_;
    int keypad_fd_;
    report_reader &reports_;
    std::mt19937 rng_;
    steady::time_point deadline_;
    std::mutex connect_mutex_;
    std::vector<churn_client> clients_;
};

std::vector<std::string> sanitizer_reports(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> found;
    std::string line;
    while (std::getline(in, line))
        if (line.find("ERROR: AddressSanitizer") != std::string::npos ||
            line.find("ERROR: LeakSanitizer") != std::string::npos ||
            line.find("runtime error:") != std::string::npos)
            found.push_back(line);
    return found;
}

int soak_seconds() {
    const char *env = std::getenv("PANDEL_SOAK_SECONDS");
    const int s = env ? std::atoi(env) : 0;
    return s > 0 ? s : 30;
}

TEST(soak, clients_frames_and_keys_under_load) {
    temp_dir dir;
    virtual_devices devs(dir.path);
    devs.add_display_and_gpio();
    devs.add_keypad();
    devs.add_flash("/dev/fla5", 8192);
    devs.add_flash("/dev/fla6", 8192);
    devs.add_flash("/dev/fla7", 8192);
    set_devices(&devs);
    install_pictures(devs.resolve_path("/usr/etc/icon"));
    install_settings("LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n");
    set_devices(nullptr);
    const std::string socket_path = devs.resolve_path("/tmp/pandel.0");
    const std::string stderr_path = dir.path + "/server.stderr";

    int report_pipe[2];
    int control_pipe[2];
    ASSERT_EQ(pipe2(report_pipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(control_pipe, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(report_pipe[0]);
        ::close(control_pipe[1]);
        run_server(devs, report_pipe[1], control_pipe[0], stderr_path);
    }
    ::close(report_pipe[1]);
    ::close(control_pipe[0]);

    load_figures warm_up;
    load_figures figures;
    server_stats before;
    server_stats start;
    server_stats end;
    server_stats peak;
    {
        report_reader reports(report_pipe[0]);
        before = reports.next_stats();
        // The warm-up grows the loop's tables to their working size.
        load_driver(socket_path, devs.keypad_feed_fd(), reports, 1)
            .run(std::chrono::seconds(3), warm_up);
        std::this_thread::sleep_for(milliseconds(1500));
        start = reports.next_stats();
        load_driver(socket_path, devs.keypad_feed_fd(), reports, 2)
            .run(std::chrono::seconds(soak_seconds()), figures);
        std::this_thread::sleep_for(milliseconds(1500));
        end = reports.next_stats();
        peak = reports.peak();
        EXPECT_FALSE(reports.reset_seen()) << "a factory reset started during the soak";
        if (::write(control_pipe[1], "q", 1) != 1)
            ADD_FAILURE() << "cannot tell the server to stop";
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "server ended with status " << status;
    }
    ::close(control_pipe[1]);

    char summary[1024];
    std::snprintf(
        summary, sizeof summary,
        "soak: %d s, %ld clients (%ld stalled mid-frame, %ld never reading), %ld valid and %ld "
        "invalid frames, %ld keys, %ld probe rounds (%ld failed), worst probe screen %.1f ms, "
        "worst probe key %.1f ms; server heap %zu -> %zu bytes (peak %zu, before load %zu), "
        "descriptors %d -> %d (peak %d), resident %ld -> %ld KiB\n",
        soak_seconds(), figures.clients, figures.stalled_clients, figures.silent_readers,
        figures.valid_frames, figures.invalid_frames, figures.keys.load(), figures.probe_rounds,
        figures.probe_failures, figures.worst_screen_ms, figures.worst_key_ms, start.heap, end.heap,
        peak.heap, before.heap, start.fds, end.fds, peak.fds, start.rss_kib, end.rss_kib);
    std::fputs(summary, stdout);
    std::ofstream("soak_figures.txt") << summary;

    EXPECT_EQ(figures.probe_failures, 0) << "the probe went without its screen or its key";
    EXPECT_GT(figures.probe_rounds, 10);
    EXPECT_GE(figures.clients, 100);
    EXPECT_EQ(end.fds, start.fds) << "descriptors leaked";
    EXPECT_LE(end.heap, start.heap + heap_slack) << "heap grew over the soak";
    const std::vector<std::string> reports = sanitizer_reports(stderr_path);
    EXPECT_TRUE(reports.empty()) << "sanitizer report from the server: " << reports.front();
}

} // namespace
} // namespace pandel::testing
