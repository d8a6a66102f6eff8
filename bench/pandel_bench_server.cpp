// pandel-bench-server: the whole server on the simulated devices (display
// and backlight recording, keypad a pipe) in a temporary device root with
// the real clock, for the measurements that need the real socket, the real
// loop and real time.
//
//   pandel-bench-server serve STATS-FILE
//       The daemon's start-up and loop and nothing else, for counting
//       wake-ups from outside. Prints "socket PATH" and "pid PID" on stdout
//       once it serves. After every pass of the loop that ran a callback it
//       appends "pass MS CALLBACKS" (milliseconds since start) to STATS-FILE,
//       so that the wake-ups seen from outside can be set against the timer
//       expiries seen from inside. Ends on SIGTERM or SIGINT.
//
//   pandel-bench-server latency [SAMPLES]
//       The server's loop on this thread and a client on another, over the
//       real socket and the keypad pipe: key byte to 'K' packet, command
//       frame to frame written, with 1, 10 and 100 clients connected, the
//       command throughput of 1 and 100 clients sending at once, and a key
//       while another client floods commands; beside them a plain Unix
//       socket round trip and one refresh on the same devices. One result a
//       line, "name value ..." in nanoseconds.
#include "bench/bench_scene.h"
#include "bench/insn_mark.h"

#include "display/nb_window.h"
#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "server/core_state.h"
#include "server/pandel.h"
#include "server/screen.h"
#include "tests/support/frames.h"
#include "tests/support/sockets.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pandel;
using steady = std::chrono::steady_clock;

constexpr std::size_t frame_bytes = 61440;
// Key 1 of the digit block: '1' in every mode, no hold, no function key.
constexpr unsigned char key_1 = 83;
const std::string key_packet = "K00011";
// The screen every measuring client shows: the idle screen of the
// in-process benchmarks.
const char *const text_screen = bench::scene_text(bench::scene::text);

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
        .count();
}

using pandel::testing::frame;

// The bench has no use for a run that lost its client: every failure ends it.
int connect_to(const std::string &path) {
    int fd = pandel::testing::connect_unix(path);
    if (fd < 0) {
        std::fprintf(stderr, "pandel-bench-server: connect %s: %s\n", path.c_str(),
                     std::strerror(errno));
        std::exit(1);
    }
    return fd;
}

void send_all(int fd, const std::string &bytes) {
    if (!pandel::testing::send_all(fd, bytes)) {
        std::fprintf(stderr, "pandel-bench-server: send: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

std::string recv_exact(int fd, std::size_t n) {
    std::string got(n, '\0');
    if (!pandel::testing::read_exactly(fd, got.data(), n)) {
        std::fprintf(stderr, "pandel-bench-server: recv: %s\n",
                     errno != 0 ? std::strerror(errno) : "closed");
        std::exit(1);
    }
    return got;
}

struct stats {
    long long median = 0;
    long long p99 = 0;
};

stats summarise(std::vector<long long> v) {
    stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// The devices of the daemon on the simulator: everything under a temporary
// root, nothing kept per event.
struct server_devices {
    bench::device_root root;
    std::unique_ptr<virtual_devices> devs;
    std::atomic<long> frames{0};
    std::atomic<long long> last_frame_ns{0};

    server_devices() {
        if (!root.ok)
            std::exit(1);
        devs = std::make_unique<virtual_devices>(root.path);
        devs->keep_events = false;
        devs->add_display_and_gpio();
        devs->add_keypad();
        devs->on_event = [this](const device_event &ev) {
            if (ev.kind == device_event::WRITE && ev.length == frame_bytes &&
                ev.path == "/dev/glcd") {
                last_frame_ns.store(now_ns(), std::memory_order_relaxed);
                frames.fetch_add(1, std::memory_order_release);
            }
        };
        set_devices(devs.get());
    }
    ~server_devices() { set_devices(nullptr); }
    std::string socket_path() const { return devs->resolve_path("/tmp/pandel.0"); }
};

// While a key is measured against a flood: the commands the server begins
// while the key's byte waits unread in the keypad pipe. That is what the
// key waits behind, counted on the server's thread in the server's own
// order; a count taken on the client's side would also count what the
// server did while that thread waited for a core.
std::atomic<bool> watching_key{false};
std::atomic<long> commands_before_key{0};

bool key_byte_waiting() {
    const int fd = pandel_server()->kbd_fd;
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

const pandel_observer command_counter = {
    nullptr,
    [](const uiconn *, unsigned char, const char *, std::size_t) {
        if (watching_key.load() && key_byte_waiting())
            commands_before_key.fetch_add(1);
    },
    nullptr,
    nullptr,
};

// The server's output (a trace line per frame and key) goes nowhere; the
// results keep the original standard output.
FILE *results_stream() {
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return out;
}

// ---- serve

volatile std::sig_atomic_t stop_serving = 0;

void on_stop_signal(int) {
    stop_serving = 1;
}

int serve(const char *stats_path) {
    int stats_fd = open(stats_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (stats_fd < 0) {
        std::perror(stats_path);
        return 1;
    }
    FILE *out = results_stream();
    server_devices sd;
    // As the daemon's main: children ignored, broken pipes only logged.
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    app_init(0, nullptr, nullptr, "pandel");
    const long long start = now_ns();
    if (pandel_init() < 0) {
        std::fprintf(out, "error pandel_init failed\n");
        return 1;
    }
    std::fprintf(out, "socket %s\npid %d\n", sd.socket_path().c_str(), getpid());
    std::fflush(out);
    while (!stop_serving) {
        const int ran = app_run_once(-1);
        if (ran > 0) {
            char line[64];
            int n = std::snprintf(line, sizeof line, "pass %lld %d\n", (now_ns() - start) / 1000000,
                                  ran);
            if (write(stats_fd, line, static_cast<std::size_t>(n)) != n)
                break;
        }
    }
    close(stats_fd);
    core_reset();
    return 0;
}

// ---- latency

// Samples of every figure, gathered in rounds so that each figure sees the
// same stretches of a noisy machine.
struct samples_of {
    std::vector<long long> v;
    void add(long long x) { v.push_back(x); }
};

// A thread that waits in poll as the server does and sends every byte back:
// the plain Unix socket round trip.
struct echo_peer {
    int sv[2] = {-1, -1};
    std::thread thread;
    echo_peer() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::exit(1);
        thread = std::thread([fd = sv[1]] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, -1) < 0 && errno != EINTR)
                    return;
                char c;
                if (read(fd, &c, 1) != 1 || write(fd, &c, 1) != 1)
                    return;
            }
        });
    }
    ~echo_peer() {
        close(sv[0]);
        thread.join();
        close(sv[1]);
    }
    long long round_trip() const {
        char c = 'x';
        const long long t0 = now_ns();
        if (write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1)
            std::exit(1);
        return now_ns() - t0;
    }
};

// Refreshes run on the server's own thread, between the loop's passes: the
// driver asks through a pipe that the loop watches like any descriptor.
struct refresh_probe {
    int request[2] = {-1, -1};
    std::atomic<int> pending{0};
    std::atomic<bool> finished{false};
    std::vector<long long> times;
    uiconn conn{};
    pandel_ctx ctx{};

    refresh_probe() {
        if (pipe2(request, O_CLOEXEC) != 0)
            std::exit(1);
        const std::size_t n = std::strlen(text_screen);
        conn.mode = UI_MODE_TEXT;
        conn.text_size = n + PAYLOAD_SLACK;
        conn.text = std::make_unique<char[]>(conn.text_size);
        std::memcpy(conn.text.get(), text_screen, n);
        ctx.active = &conn;
        register_sock(request[0], EVENT_IN, this, on_request);
    }
    ~refresh_probe() {
        unregister_sock(request[0], this, on_request);
        close(request[0]);
        close(request[1]);
    }
    // The key's floor: what any key must cost on these devices, on the
    // server's thread: the keypad byte read, the wake frame written, the
    // 6-byte packet sent.
    std::vector<long long> key_floor_times;
    void key_floors(int n) {
        int keypad[2] = {-1, -1};
        int peer[2] = {-1, -1};
        if (pipe2(keypad, O_CLOEXEC) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, peer) != 0)
            std::exit(1);
        for (int i = 0; i < n; ++i) {
            char byte = static_cast<char>(key_1);
            if (write(keypad[1], &byte, 1) != 1)
                std::exit(1);
            const long long t0 = now_ns();
            if (read(keypad[0], &byte, 1) != 1 ||
                dev_write(display_record().oled_fd, display_record().shadow_fb, shadow_fb_size) !=
                    static_cast<ssize_t>(shadow_fb_size) ||
                send(peer[0], key_packet.data(), key_packet.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(key_packet.size()))
                std::exit(1);
            key_floor_times.push_back(now_ns() - t0);
            recv_exact(peer[1], key_packet.size());
        }
        for (int fd : {keypad[0], keypad[1], peer[0], peer[1]})
            close(fd);
    }

    static void on_request(void *arg, int) {
        auto *self = static_cast<refresh_probe *>(arg);
        char c;
        if (read(self->request[0], &c, 1) != 1)
            return;
        if (c == 'f') {
            self->key_floors(self->pending.load());
            self->finished.store(true, std::memory_order_release);
            return;
        }
        for (int i = self->pending.load(); i > 0; --i) {
            const long long t0 = now_ns();
            pandel_update_screen(&self->ctx);
            self->times.push_back(now_ns() - t0);
        }
        self->finished.store(true, std::memory_order_release);
    }
    // From the driver's thread: n refreshes (or with what 'f', n key
    // floors) on the server's thread.
    void run(int n, char what = 'r') {
        finished.store(false);
        pending.store(n);
        const char c = what;
        if (write(request[1], &c, 1) != 1)
            std::exit(1);
        while (!finished.load(std::memory_order_acquire))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
};

struct driver {
    driver(server_devices &devices, refresh_probe &refreshes, std::string socket, int samples,
           clockid_t server_cpu_clock)
        : sd(devices), probe(refreshes), path(std::move(socket)), per_round(samples),
          server_clock(server_cpu_clock) {}

    server_devices &sd;
    refresh_probe &probe;
    std::string path;
    int per_round;
    // The CPU time of the server's thread: what a command or a key costs
    // the server itself, without the wake-up latencies of two threads.
    clockid_t server_clock;

    echo_peer echo;
    samples_of refresh, round_trip, key_floor;
    samples_of keys[3], commands[3];
    samples_of key_cpu[3], command_cpu[3];
    samples_of through_1, through_100;
    samples_of flood_command, key_quiet, key_flood;
    // Flood commands begun while a key byte waited unread.
    samples_of flood_waits;

    void wait_frames(long target) const {
        const long long limit = now_ns() + 10'000'000'000LL;
        // The frame's time is taken on the server's thread; this thread only
        // has to notice it, and sleeps meanwhile so as not to share a core
        // with the server by spinning.
        while (sd.frames.load(std::memory_order_acquire) < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            if (now_ns() > limit) {
                std::fprintf(stderr, "pandel-bench-server: no frame\n");
                std::exit(1);
            }
        }
    }

    // A command that writes one frame; the time from the first byte sent to
    // the frame written.
    long long command_to_frame(int fd, const std::string &bytes) const {
        const long before = sd.frames.load(std::memory_order_acquire);
        const long long t0 = now_ns();
        send_all(fd, bytes);
        wait_frames(before + 1);
        return sd.last_frame_ns.load(std::memory_order_relaxed) - t0;
    }

    long long key_to_packet(int fd) const {
        const long long t0 = now_ns();
        if (write(sd.devs->keypad_feed_fd(), &key_1, 1) != 1)
            std::exit(1);
        const std::string got = recv_exact(fd, key_packet.size());
        const long long t = now_ns() - t0;
        if (got != key_packet) {
            std::fprintf(stderr, "pandel-bench-server: got %s for a key\n", got.c_str());
            std::exit(1);
        }
        return t;
    }

    // Lets the server finish what the last step caused (a close, a redraw).
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

    long long server_cpu_ns() const {
        timespec ts{};
        clock_gettime(server_clock, &ts);
        return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
    }

    // The server's CPU time for one run of step: the server waits in the
    // loop before it and has gone back to waiting after it.
    template <typename Step> long long server_cpu_of(Step step) const {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        const long long before = server_cpu_ns();
        step();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return server_cpu_ns() - before;
    }

    // Key and command latency with `clients` connections: clients - 1 idle
    // ones, then the measuring one, the newest and so the active one.
    void with_clients(int which, int clients) {
        samples_of &key = keys[which];
        samples_of &command = commands[which];
        std::vector<int> idle;
        for (int i = 0; i + 1 < clients; ++i)
            idle.push_back(connect_to(path));
        int fd = connect_to(path);
        settle();
        const std::string text = frame('T', text_screen);
        command_to_frame(fd, text);
        for (int i = 0; i < per_round; ++i) {
            round_trip.add(echo.round_trip());
            key.add(key_to_packet(fd));
            command.add(command_to_frame(fd, text));
        }
        for (int i = 0; i < per_round; ++i) {
            command_cpu[which].add(server_cpu_of([&] { command_to_frame(fd, text); }));
            key_cpu[which].add(server_cpu_of([&] { key_to_packet(fd); }));
        }
        close(fd);
        for (int c : idle)
            close(c);
        settle();
    }

    // Every client sends the same share of cheap commands at once (the input
    // method, which draws nothing), then one that writes a frame; the time
    // until the last of those frames is out, per command.
    void throughput(int clients, int commands_in_all, samples_of &into) {
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i)
            fds.push_back(connect_to(path));
        settle();
        const int per_client = commands_in_all / clients;
        std::string burst;
        for (int i = 0; i + 1 < per_client; ++i)
            burst += frame('S', "DTMF");
        // An unknown status icon: no drawing, only the frame.
        burst += frame('B', std::string("\x09\x00", 2));
        const long before = sd.frames.load(std::memory_order_acquire);
        const long long t0 = now_ns();
        for (int fd : fds)
            send_all(fd, burst);
        wait_frames(before + clients);
        const long long elapsed = sd.last_frame_ns.load(std::memory_order_relaxed) - t0;
        into.add(elapsed / (static_cast<long long>(clients) * per_client));
        for (int fd : fds)
            close(fd);
        settle();
    }

    // An older client floods status-icon commands (a picture and a frame
    // each) while the active one takes keys; before that, the same keys with
    // the older client idle, and the flood's commands alone.
    void flood() {
        int flooder = connect_to(path);
        int fd = connect_to(path);
        settle();
        command_to_frame(fd, frame('T', text_screen));
        const std::string on = frame('B', std::string("\x02\x01", 2));
        const std::string off = frame('B', std::string("\x02\x00", 2));

        const int alone = 100;
        std::string burst;
        for (int i = 0; i < alone; ++i)
            burst += i % 2 == 0 ? on : off;
        // The server's CPU time per flood command, over a burst.
        const long before = sd.frames.load(std::memory_order_acquire);
        flood_command.add(server_cpu_of([&] {
                              send_all(flooder, burst);
                              wait_frames(before + alone);
                          }) /
                          alone);

        for (int i = 0; i < per_round; ++i)
            key_quiet.add(key_to_packet(fd));

        std::atomic<bool> flooding{true};
        std::thread flood_thread([&] {
            std::string chunk;
            for (int i = 0; i < 16; ++i)
                chunk += i % 2 == 0 ? on : off;
            while (flooding.load())
                send_all(flooder, chunk);
        });
        // The flood fills the socket before the first key.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        watching_key.store(true);
        for (int i = 0; i < per_round; ++i) {
            // The key's packet is queued after its byte is read, so nothing
            // is counted for this key once the packet is here.
            commands_before_key.store(0);
            key_flood.add(key_to_packet(fd));
            flood_waits.add(commands_before_key.load());
        }
        watching_key.store(false);
        flooding.store(false);
        flood_thread.join();
        // The flooder's backlog drains before the next step.
        long seen = -1;
        while (seen != sd.frames.load()) {
            seen = sd.frames.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(fd);
        close(flooder);
        settle();
    }

    void run(int rounds, bool fairness_only) {
        static const int client_counts[3] = {1, 10, 100};
        for (int round = 0; round < rounds; ++round) {
            if (fairness_only) {
                flood();
                continue;
            }
            // The order turns from round to round: no figure always comes first.
            for (int k = 0; k < 3; ++k) {
                const int which = (round + k) % 3;
                with_clients(which, client_counts[which]);
            }
            probe.run(per_round);
            probe.run(per_round, 'f');
            if (round % 2 == 0) {
                throughput(1, 2000, through_1);
                throughput(100, 2000, through_100);
            } else {
                throughput(100, 2000, through_100);
                throughput(1, 2000, through_1);
            }
            flood();
        }
        refresh.v = probe.times;
        key_floor.v = probe.key_floor_times;
    }

    void print_fairness(FILE *out) const {
        const stats quiet = summarise(key_quiet.v), flooded = summarise(key_flood.v);
        std::fprintf(out, "key_quiet_2 %lld %lld\nkey_during_flood %lld %lld\n", quiet.median,
                     quiet.p99, flooded.median, flooded.p99);
        const auto most = std::max_element(flood_waits.v.begin(), flood_waits.v.end());
        std::fprintf(out, "flood_waits_max %lld %zu\n", most == flood_waits.v.end() ? -1 : *most,
                     flood_waits.v.size());
        long counts[4] = {};
        for (long long w : flood_waits.v)
            ++counts[std::clamp<long long>(w, 0, 3)];
        std::fprintf(out, "flood_waits_histogram %ld %ld %ld %ld\n", counts[0], counts[1],
                     counts[2], counts[3]);
    }

    void print(FILE *out) const {
        auto line = [out](const char *name, const samples_of &s) {
            const stats st = summarise(s.v);
            std::fprintf(out, "%s %lld %lld\n", name, st.median, st.p99);
        };
        line("refresh", refresh);
        line("socket_round_trip", round_trip);
        line("key_floor", key_floor);
        static const char *const key_names[3] = {"key_to_packet_1", "key_to_packet_10",
                                                 "key_to_packet_100"};
        static const char *const command_names[3] = {"command_to_frame_1", "command_to_frame_10",
                                                     "command_to_frame_100"};
        static const char *const key_cpu_names[3] = {"key_cpu_1", "key_cpu_10", "key_cpu_100"};
        static const char *const command_cpu_names[3] = {"command_cpu_1", "command_cpu_10",
                                                         "command_cpu_100"};
        for (int i = 0; i < 3; ++i) {
            line(key_names[i], keys[i]);
            line(command_names[i], commands[i]);
            line(key_cpu_names[i], key_cpu[i]);
            line(command_cpu_names[i], command_cpu[i]);
        }
        line("throughput_1", through_1);
        line("throughput_100", through_100);
        line("flood_command", flood_command);
        line("key_quiet_2", key_quiet);
        line("key_during_flood", key_flood);
        const auto most = std::max_element(flood_waits.v.begin(), flood_waits.v.end());
        std::fprintf(out, "flood_waits_max %lld %zu\n", most == flood_waits.v.end() ? -1 : *most,
                     flood_waits.v.size());
    }
};

int latency(int samples, bool fairness_only) {
    FILE *out = results_stream();
    server_devices sd;
    std::signal(SIGPIPE, SIG_IGN);
    app_init(0, nullptr, nullptr, "pandel");
    if (pandel_init() < 0) {
        std::fprintf(out, "error pandel_init failed\n");
        return 1;
    }
    pandel_set_observer(&command_counter);
    constexpr int rounds = 10;
    std::atomic<bool> done{false};
    {
        refresh_probe probe;
        clockid_t server_clock{};
        if (pthread_getcpuclockid(pthread_self(), &server_clock) != 0)
            return 1;
        driver d(sd, probe, sd.socket_path(), std::max(samples / rounds, 1), server_clock);
        std::thread client([&] {
            d.run(rounds, fairness_only);
            done.store(true);
            // Wakes the loop so that it sees the end.
            close(connect_to(sd.socket_path()));
        });
        while (!done.load())
            app_run_once(-1);
        client.join();
        if (fairness_only)
            d.print_fairness(out);
        else
            d.print(out);
    }
    pandel_set_observer(nullptr);
    core_reset();
    std::fclose(out);
    return 0;
}

// ---- count

// The simulated devices, except that the panel's frame goes to "/dev/null",
// the requests of the panel and of the backlight line succeed at once, as a
// driver's would, and the keypad is read straight from its pipe: the
// recording devices copy every frame and keep every request, which is the
// simulator's work and not the server's.
class panel_to_null final : public device_ops {
  public:
    explicit panel_to_null(server_devices &sd) : sd_(sd), null_fd_(::open("/dev/null", O_WRONLY)) {
        set_devices(this);
    }
    ~panel_to_null() override {
        set_devices(sd_.devs.get());
        ::close(null_fd_);
    }
    int open(const char *path, int flags, int mode) override {
        if (std::strcmp(path, "/dev/gpio") != 0)
            return sd_.devs->open(path, flags, mode);
        gpio_fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        return gpio_fd_;
    }
    ssize_t read(int fd, void *buf, size_t count) override {
        // The keypad's byte straight from its pipe, as from a driver: the
        // simulated devices record nothing of it anyway.
        if (fd == pandel_server()->kbd_fd)
            return ::read(fd, buf, count);
        return sd_.devs->read(fd, buf, count);
    }
    ssize_t write(int fd, const void *buf, size_t count) override {
        if (fd != display_record().oled_fd)
            return sd_.devs->write(fd, buf, count);
        if (count == frame_bytes)
            sd_.frames.fetch_add(1);
        panel_bytes += count;
        return ::write(null_fd_, buf, count);
    }
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override {
        return fd == display_record().oled_fd || fd == gpio_fd_ ? 0
                                                                : sd_.devs->ioctl(fd, request, arg);
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return sd_.devs->lseek(fd, offset, whence);
    }
    int close(int fd) override {
        if (fd != gpio_fd_)
            return sd_.devs->close(fd);
        gpio_fd_ = -1;
        return ::close(fd);
    }
    void sync() override { sd_.devs->sync(); }
    std::string resolve_path(const char *path) override { return sd_.devs->resolve_path(path); }

    // Bytes written to the panel: what goes over the board's display bus.
    long long panel_bytes = 0;

  private:
    server_devices &sd_;
    int null_fd_;
    int gpio_fd_ = -1; // the backlight line, open for one switch at a time
};

// One pass of the server's loop. Only this is instrumented when callgrind
// runs with --toggle-collect='*measured_pass*': what a step costs the
// server in user space, the same from run to run and machine to machine.
__attribute__((noinline)) int measured_pass() {
    const int ran = app_run_once(0);
    asm volatile("" ::: "memory");
    return ran;
}

// measured_pass between the marks of the board's instruction counter
// (bench/insn_mark.h), which lie outside what callgrind collects.
int marked_pass() {
    bench::insn_mark(1);
    const int ran = measured_pass();
    bench::insn_mark(0);
    return ran;
}

int connections() {
    int n = 0;
    for (const uiconn *c = pandel_server()->active; c != nullptr; c = c->next)
        ++n;
    return n;
}

bool readable_bytes(int fd, std::size_t n) {
    char buf[16];
    const ssize_t got = recv(fd, buf, std::min(n, sizeof buf), MSG_PEEK | MSG_DONTWAIT);
    return got >= static_cast<ssize_t>(n);
}

// STEPS keys (key -> 'K' packet), text commands or status-icon commands
// (frame -> frame written) with IDLE idle clients connected besides the
// measuring one, every pass of the loop on this thread. Prints the bytes
// the panel received per step. Exits 1 when a step did not complete.
int count(const char *what, int idle, int steps) {
    FILE *out = results_stream();
    server_devices sd;
    std::signal(SIGPIPE, SIG_IGN);
    app_init(0, nullptr, nullptr, "pandel");
    if (pandel_init() < 0)
        return 1;
    panel_to_null panel(sd);
    std::vector<int> fds;
    for (int i = 0; i <= idle; ++i)
        fds.push_back(connect_to(sd.socket_path()));
    for (int guard = 0; connections() < idle + 1 && guard < 100000; ++guard)
        app_run_once(0);
    const int fd = fds.back();
    const std::string text = frame('T', text_screen);
    const std::string icons[2] = {frame('B', std::string("\x02\x01", 2)),
                                  frame('B', std::string("\x02\x00", 2))};
    const bool keys = std::strcmp(what, "key") == 0;
    const bool icon = std::strcmp(what, "icon") == 0;
    int sent = 0;
    auto step = [&](bool measured) {
        auto pass = measured ? marked_pass : [] { return app_run_once(0); };
        if (keys) {
            if (write(sd.devs->keypad_feed_fd(), &key_1, 1) != 1)
                return false;
            for (int guard = 0; !readable_bytes(fd, key_packet.size()); ++guard)
                if (guard > 1000)
                    return false;
                else
                    pass();
            return recv_exact(fd, key_packet.size()) == key_packet;
        }
        const long before = sd.frames.load();
        send_all(fd, icon ? icons[sent++ % 2] : text);
        for (int guard = 0; sd.frames.load() == before; ++guard)
            if (guard > 1000)
                return false;
            else
                pass();
        return true;
    };
    // The first steps warm the allocator and the C library's buffers.
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i)
        ok = step(false);
    const long long bytes_before = panel.panel_bytes;
    for (int i = 0; i < steps && ok; ++i)
        ok = step(true);
    std::fprintf(out, "%s %d %s panel_bytes_per_step %lld\n", what, idle, ok ? "ok" : "failed",
                 (panel.panel_bytes - bytes_before) / steps);
    for (int c : fds)
        close(c);
    core_reset();
    std::fclose(out);
    return ok ? 0 : 1;
}

int usage() {
    std::fprintf(stderr, "usage: pandel-bench-server serve STATS-FILE\n"
                         "       pandel-bench-server latency [SAMPLES]\n"
                         "       pandel-bench-server fairness [SAMPLES]\n"
                         "       pandel-bench-server count key|command|icon IDLE STEPS\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0)
        return serve(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "latency") == 0) {
        const int samples = argc >= 3 ? std::atoi(argv[2]) : 1000;
        if (samples < 10)
            return usage();
        return latency(samples, false);
    }
    if (argc >= 2 && std::strcmp(argv[1], "fairness") == 0) {
        const int samples = argc >= 3 ? std::atoi(argv[2]) : 1000;
        if (samples < 10)
            return usage();
        return latency(samples, true);
    }
    if (argc == 5 && std::strcmp(argv[1], "count") == 0 &&
        (std::strcmp(argv[2], "key") == 0 || std::strcmp(argv[2], "command") == 0 ||
         std::strcmp(argv[2], "icon") == 0)) {
        const int idle = std::atoi(argv[3]);
        const int steps = std::atoi(argv[4]);
        if (idle < 0 || steps < 1)
            return usage();
        return count(argv[2], idle, steps);
    }
    return usage();
}
