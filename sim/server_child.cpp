// The server process of the simulator: the daemon's own code on simulated
// devices. Everything it names by path lives under the state directory,
// except the client socket, which stays where clients look for it. A
// control socket beside the client socket feeds the keypad, moves the
// virtual clock and hands out snapshots; each answer waits until the server
// has handled what the command caused and written out the packets, so that
// a script sees the effect of one line before it runs the next.
#include "sim/sim.h"
#include "sim/trace.h"

#include "display/snapshot.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/panel_requests.h"
#include "platform/virtual_devices.h"
#include "server/pandel.h"
#include "tools/replay/feed_recording.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <sstream>

namespace pandel::sim {

std::string control_socket_path(const std::string &client_socket) {
    return client_socket + ".sim";
}

namespace {

constexpr const char *flash_paths[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};
// A control answer waits for the server to settle at most this long, so
// that a client that never reads its packets cannot hold a script for ever.
constexpr auto settle_limit = std::chrono::seconds(2);
// The virtual clock stops short of the end of its type, with room for
// every timer's period on top of it.
constexpr std::int64_t clock_end_ms = std::numeric_limits<std::int64_t>::max() / 4;
// Out of descriptors, accepting on the control socket waits this long.
constexpr int accept_retry_ms = 1000;

// The virtual devices with the client socket (and nothing else) left at
// its real place.
struct sim_devices final : device_ops {
    sim_devices(virtual_devices &devs, std::map<std::string, std::string> overrides)
        : inner(devs), path_overrides(std::move(overrides)) {}
    int open(const char *path, int flags, int mode) override {
        return inner.open(path, flags, mode);
    }
    ssize_t read(int fd, void *buf, size_t count) override { return inner.read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override {
        return inner.write(fd, buf, count);
    }
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override {
        return inner.ioctl(fd, request, arg);
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return inner.lseek(fd, offset, whence);
    }
    int close(int fd) override { return inner.close(fd); }
    void sync() override { inner.sync(); }
    std::string resolve_path(const char *path) override {
        if (path) {
            auto it = path_overrides.find(path);
            if (it != path_overrides.end())
                return it->second;
        }
        return inner.resolve_path(path);
    }

    virtual_devices &inner;
    std::map<std::string, std::string> path_overrides;
};

struct display_state {
    int on = 0;
    int dot[3] = {0, 0, 0};
    int backlight = 0;
    int frames = 0;
};

struct flash_session {
    std::size_t written = 0;
    bool all_zero = true;
};

struct control_client {
    int fd = -1;
    std::string in;
    std::string out;
    std::string reply; // waiting for the server to settle
    bool waiting = false;
    std::chrono::steady_clock::time_point since;
    // After "trace" the connection carries every trace record as a line
    // (a recorder's feed) and takes one command more: "sync", answered
    // once the server has settled, after every record before it, so that
    // a recorder that stops knows it has the whole session.
    bool tracing = false;
    // A clock step is answered once the loop has moved the clock this far
    // (it does so after the callback that asked for it, and a reply may be
    // tried before that).
    std::int64_t answer_at_ms = 0;
};

struct child_state {
    options opt;
    int boot = 0;
    int publish_fd = -1;
    std::unique_ptr<virtual_devices> devs;
    std::unique_ptr<sim_devices> wrapper;
    std::unique_ptr<manual_clock> clock;
    std::int64_t start_ms = 0;
    display_state display;
    std::map<std::string, flash_session> flash;
    int control_fd = -1;
    std::list<control_client> clients;
    timer_handle accept_timer = 0;
    bool accept_paused = false;

    trace_bus trace;
    std::uint64_t frame_number = 0; // frames of every boot so far
    std::map<const uiconn *, int> client_numbers;
    int next_client = 1;
};

child_state *child = nullptr;

std::int64_t sim_time() {
    return current_clock().now_ms() - child->start_ms;
}

void publish(message type, const void *data, std::size_t size) {
    if (child->publish_fd < 0)
        return;
    unsigned char head[5] = {static_cast<unsigned char>(type),
                             static_cast<unsigned char>(size & 0xff),
                             static_cast<unsigned char>((size >> 8) & 0xff),
                             static_cast<unsigned char>((size >> 16) & 0xff),
                             static_cast<unsigned char>((size >> 24) & 0xff)};
    std::string all(reinterpret_cast<const char *>(head), sizeof head);
    all.append(static_cast<const char *>(data), size);
    std::size_t done = 0;
    while (done < all.size()) {
        ssize_t n = ::write(child->publish_fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The supervisor has gone; nobody is left to show anything to.
            child->publish_fd = -1;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int client_number(const uiconn *conn) {
    auto it = child->client_numbers.find(conn);
    return it == child->client_numbers.end() ? 0 : it->second;
}

// Every trace record goes out stamped with the time, the boot, the frame
// shown and the connections holding the screen.
void emit(trace_event e) {
    e.time_ms = sim_time();
    e.boot = child->boot;
    e.frame = child->frame_number;
    if (pandel_ctx *server = pandel_server()) {
        e.active = client_number(server->active);
        e.primary = client_number(server->primary);
    }
    child->trace.publish(e);
}

void emit_text(trace_kind kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
void emit_text(trace_kind kind, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    trace_event e;
    e.kind = kind;
    e.text = text;
    emit(std::move(e));
}

void on_connected(const uiconn *conn) {
    child->client_numbers[conn] = child->next_client++;
    trace_event e;
    e.kind = trace_kind::connected;
    e.client = client_number(conn);
    emit(std::move(e));
}

void on_command(const uiconn *conn, unsigned char command, const char *payload,
                std::size_t length) {
    trace_event e;
    e.kind = trace_kind::command;
    e.client = client_number(conn);
    e.code = command;
    e.payload.assign(payload, length);
    emit(std::move(e));
}

void on_packet(const uiconn *conn, const char *packet, std::size_t length) {
    trace_event e;
    e.kind = trace_kind::packet;
    e.client = client_number(conn);
    if (length >= 5) {
        e.code = static_cast<unsigned char>(packet[0]);
        e.payload.assign(packet + 5, length - 5);
    }
    emit(std::move(e));
}

void on_closed(const uiconn *conn) {
    trace_event e;
    e.kind = trace_kind::closed;
    e.client = client_number(conn);
    emit(std::move(e));
    child->client_numbers.erase(conn);
}

const pandel_observer traffic = {on_connected, on_command, on_packet, on_closed};

std::string state_text() {
    const display_state &d = child->display;
    char text[160];
    std::snprintf(text, sizeof text, "on=%d dot=%d,%d,%d backlight=%d frames=%d time=%lld boot=%d",
                  d.on, d.dot[0], d.dot[1], d.dot[2], d.backlight, d.frames,
                  static_cast<long long>(sim_time()), child->boot);
    return text;
}

void publish_state() {
    std::string s = state_text();
    publish(message::state, s.data(), s.size());
}

std::int32_t le32(const std::vector<std::uint8_t> &b, std::size_t at) {
    if (b.size() < at + 4)
        return 0;
    return static_cast<std::int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                     static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool is_flash(const std::string &path) {
    for (const char *p : flash_paths)
        if (path == p)
            return true;
    return false;
}

// Every device event of the server, as the page's request log and state.
void observe(const device_event &ev) {
    display_state &d = child->display;
    switch (ev.kind) {
    case device_event::IOCTL:
        if (ev.path == panel::glcd_path && ev.request == panel::glcd_dot_current) {
            for (int i = 0; i < 3; ++i)
                d.dot[i] = le32(ev.bytes, 4 * static_cast<std::size_t>(i));
            bool full = std::equal(d.dot, d.dot + 3, panel::dot_current_full);
            bool dim = std::equal(d.dot, d.dot + 3, panel::dot_current_dimmed);
            // The server switches the panel on with request 2 only once, at
            // start-up; a wake asks for full current and nothing else. So the
            // simulated driver powers the panel up when full current is asked
            // for; a dim request leaves a dark panel dark.
            if (full)
                d.on = 1;
            emit_text(trace_kind::device, "glcd request %lu (dot current) %d, %d, %d%s",
                      panel::glcd_dot_current, d.dot[0], d.dot[1], d.dot[2],
                      full  ? ": full"
                      : dim ? ": dimmed"
                            : "");
            publish_state();
        } else if (ev.path == panel::glcd_path && ev.request == panel::glcd_panel_power) {
            d.on = le32(ev.bytes, 0);
            emit_text(trace_kind::device, "glcd request %lu (panel) %d: %s",
                      panel::glcd_panel_power, d.on, d.on ? "on" : "off");
            publish_state();
        } else if (ev.path == panel::gpio_path && ev.request == panel::gpio_set_line) {
            int line = le32(ev.bytes, 0);
            int state = ev.bytes.size() > 4 ? ev.bytes[4] : 0;
            const bool backlight = line == panel::backlight_line;
            if (backlight)
                d.backlight = state;
            emit_text(trace_kind::device, "gpio request %lu line %d state %d%s",
                      panel::gpio_set_line, line, state,
                      backlight ? (state ? ": backlight on" : ": backlight off") : "");
            publish_state();
        } else if (ev.path == panel::glcd_path && ev.request == panel::glcd_set_area &&
                   ev.bytes.size() >= panel::glcd_set_area_bytes) {
            // First and last column, first and last row.
            emit_text(trace_kind::device, "glcd request %lu (set area) %d-%d x %d-%d",
                      panel::glcd_set_area, le32(ev.bytes, 0), le32(ev.bytes, 4), le32(ev.bytes, 8),
                      le32(ev.bytes, 12));
        } else if (ev.path == panel::glcd_path) {
            std::string args;
            for (std::size_t i = 0; i + 4 <= ev.bytes.size(); i += 4)
                args += (args.empty() ? " " : ", ") + std::to_string(le32(ev.bytes, i));
            if (ev.bytes.empty())
                args = " value " + std::to_string(ev.value);
            emit_text(trace_kind::device, "glcd request %lu%s", ev.request, args.c_str());
        } else {
            emit_text(trace_kind::device, "%s request %lu", ev.path.c_str(), ev.request);
        }
        break;
    case device_event::WRITE:
        if (ev.path == panel::glcd_path && ev.length == frame_size) {
            ++d.frames;
            ++child->frame_number;
            const auto &frame = child->devs->last_frame();
            publish(message::frame, frame.data(), frame.size());
            trace_event e;
            e.kind = trace_kind::frame;
            emit(std::move(e));
            publish_state();
        } else if (is_flash(ev.path)) {
            flash_session &f = child->flash[ev.path];
            if (ev.result > 0)
                f.written += static_cast<std::size_t>(ev.result);
            for (auto b : ev.bytes)
                if (b != 0)
                    f.all_zero = false;
        } else if (ev.path == "/tmp/svcctl") {
            std::string text(ev.bytes.begin(), ev.bytes.end());
            emit_text(trace_kind::device, "svcctl: \"%s\"%s", text.c_str(),
                      ev.result < 0 ? " (failed)" : "");
        } else {
            emit_text(trace_kind::device, "write %s: %zu bytes%s", ev.path.c_str(), ev.length,
                      ev.result < 0 ? " (failed)" : "");
        }
        break;
    case device_event::OPEN:
        if (ev.result < 0)
            emit_text(trace_kind::device, "open %s failed", ev.path.c_str());
        else if (is_flash(ev.path))
            child->flash[ev.path] = flash_session{};
        else if (ev.path == "/tmp/svcctl")
            emit_text(trace_kind::device, "open %s", ev.path.c_str());
        break;
    case device_event::CLOSE:
        if (is_flash(ev.path)) {
            const flash_session &f = child->flash[ev.path];
            emit_text(trace_kind::device, "%s: %zu bytes written%s", ev.path.c_str(), f.written,
                      f.written && f.all_zero ? ", all zero (erased)" : "");
        }
        break;
    case device_event::SYNC:
        emit_text(trace_kind::device, "sync");
        break;
    case device_event::READ:
        break;
    }
}

// ---------------------------------------------------------------- control socket

void control_callback(void *arg, int events);
void control_accept(void *, int events);

void resume_accepting() {
    if (!child->accept_paused)
        return;
    child->accept_paused = false;
    stop_timer(child->accept_timer);
    register_sock(child->control_fd, EVENT_IN, nullptr, control_accept);
}

void accept_retry(void *) {
    resume_accepting();
}

bool server_settled() {
    int pending = 0;
    if (::ioctl(child->devs->keypad_feed_fd(), FIONREAD, &pending) == 0 && pending > 0)
        return false;
    pandel_ctx *server = pandel_server();
    if (!server)
        return true;
    if (server->listen_fd > 0) {
        pollfd p{server->listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            return false; // a client is waiting to be accepted
    }
    for (uiconn *c = server->active; c; c = c->next) {
        if (!dataqueue_is_empty(&c->outq) || c->out_current)
            return false;
        int unread = 0;
        if (c->client_fd >= 0 && ::ioctl(c->client_fd, FIONREAD, &unread) == 0 && unread > 0)
            return false;
        // A client that has gone is closed in a later pass, and the screen
        // below it drawn then.
        pollfd gone{c->client_fd, POLLRDHUP, 0};
        if (c->client_fd >= 0 && ::poll(&gone, 1, 0) > 0)
            return false;
    }
    return true;
}

void watch(control_client &c) {
    int mask = (c.waiting || !c.out.empty()) ? EVENT_OUT : EVENT_IN;
    register_sock(c.fd, mask, &c, control_callback);
}

void answer(control_client &c, std::string reply) {
    c.reply = std::move(reply);
    c.waiting = true;
    c.since = std::chrono::steady_clock::now();
}

bool write_key(control_client &c, unsigned code) {
    unsigned char byte = static_cast<unsigned char>(code);
    trace_event e;
    e.kind = trace_kind::key;
    e.code = byte;
    emit(std::move(e));
    if (::write(child->devs->keypad_feed_fd(), &byte, 1) != 1) {
        answer(c, std::string("error cannot feed the keypad: ") + std::strerror(errno) + "\n");
        return false;
    }
    return true;
}

bool parse_number(const std::string &word, long &value) {
    if (word.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(word.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

void run_command(control_client &c, const std::string &line) {
    std::istringstream words(line);
    std::string cmd, arg;
    words >> cmd >> arg;
    long n = 0;
    if (cmd == "press" || cmd == "release" || cmd == "key") {
        if (!parse_number(arg, n) || n < 0 || n > 127) {
            answer(c, "error " + cmd + " needs a key code from 0 to 127\n");
            return;
        }
        auto code = static_cast<unsigned>(n);
        if (cmd != "release" && !write_key(c, code))
            return;
        if (cmd != "press" && !write_key(c, code | 0x80))
            return;
        answer(c, "time");
        return;
    }
    if (cmd == "advance") {
        if (!parse_number(arg, n) || n < 0) {
            answer(c, "error advance needs a number of milliseconds\n");
            return;
        }
        if (!child->clock) {
            answer(c, "error the clock is real; start pandel-sim with --virtual-clock\n");
            return;
        }
        const std::int64_t room = clock_end_ms - current_clock().now_ms();
        if (n > room) {
            answer(c, "error advance " + std::to_string(n) +
                          " ms would run the clock past its end (at most " + std::to_string(room) +
                          " ms more)\n");
            return;
        }
        trace_event e;
        e.kind = trace_kind::clock;
        e.value = n;
        emit(std::move(e));
        // Inside a callback the framework moves the clock once it returns.
        app_advance_clock(n);
        answer(c, "time");
        c.answer_at_ms = current_clock().now_ms() + n;
        return;
    }
    if (cmd == "time" || cmd == "sync") {
        answer(c, "time");
        return;
    }
    if (cmd == "state") {
        answer(c, "state");
        return;
    }
    if (cmd == "trace") {
        c.tracing = true;
        c.out += "ok trace " + state_text() + "\n";
        return;
    }
    if (cmd == "mark") {
        // A golden frame wanted here by whoever records: a record in the
        // trace at the point of the session it belongs to. The name is the
        // rest of the line, so that a second word is refused, not dropped.
        const std::string name = line.size() > 5 ? line.substr(5) : "";
        std::string why = replay::mark_name_refusal(name);
        if (!why.empty()) {
            answer(c, "error " + why + "\n");
            return;
        }
        trace_event e;
        e.kind = trace_kind::note;
        e.text = "mark " + name;
        emit(std::move(e));
        answer(c, "time");
        return;
    }
    if (cmd == "frame") {
        answer(c, "frame");
        return;
    }
    if (cmd == "snapshot") {
        long scale = 1;
        if (!arg.empty() && (!parse_number(arg, scale) || scale < 1 || scale > 16)) {
            answer(c, "error snapshot scale is 1..16\n");
            return;
        }
        answer(c, "snapshot " + std::to_string(scale));
        return;
    }
    answer(c, "error unknown command \"" + cmd +
                  "\" (press, release, key, advance, time, state, frame, snapshot, sync, trace, "
                  "mark)\n");
}

// The answer is made when it is sent, so that it tells the time and the
// display as they are after the command has had its effect.
std::string make_reply(const std::string &pending) {
    if (pending == "time")
        return "ok time=" + std::to_string(sim_time()) + " boot=" + std::to_string(child->boot) +
               "\n";
    if (pending == "state")
        return "ok " + state_text() + "\n";
    if (pending == "frame") {
        // The frame as the panel got it: 160 x 128 pixels, top row first,
        // three bytes of six bits each.
        const auto &frame = child->devs->last_frame();
        if (frame.size() != frame_size)
            return "error no frame has been written yet\n";
        return "ok raw=" + std::to_string(frame.size()) + "\n" +
               std::string(frame.begin(), frame.end());
    }
    if (pending.rfind("snapshot ", 0) == 0) {
        const auto &frame = child->devs->last_frame();
        if (frame.size() != frame_size)
            return "error no frame has been written yet\n";
        std::vector<std::uint8_t> png;
        if (frame_to_png(frame.data(), png, std::stoi(pending.substr(9))) < 0)
            return "error the picture could not be encoded\n";
        return "ok png=" + std::to_string(png.size()) + "\n" + std::string(png.begin(), png.end());
    }
    return pending;
}

void drop_client(control_client &c) {
    unregister_sock(c.fd, &c, control_callback);
    ::close(c.fd);
    for (auto it = child->clients.begin(); it != child->clients.end(); ++it) {
        if (&*it == &c) {
            child->clients.erase(it);
            break;
        }
    }
    resume_accepting();
}

// A tab parts words like a space; any other control byte (a zero byte, a
// line end of another convention) has no place in a command.
bool has_control_byte(const std::string &line) {
    for (char ch : line) {
        auto b = static_cast<unsigned char>(ch);
        if ((b < 0x20 && b != '\t') || b == 0x7f)
            return true;
    }
    return false;
}

void next_command(control_client &c) {
    // A feed's records go ahead of its answer in c.out; any other answer
    // waits until the one before it has gone out.
    while (!c.waiting && (c.out.empty() || c.tracing)) {
        auto nl = c.in.find('\n');
        if (nl == std::string::npos)
            break;
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        if (has_control_byte(line) && !c.tracing)
            answer(c, "error a command line holds no control characters\n");
        else if (!c.tracing)
            run_command(c, line);
        else if (line == "sync")
            answer(c, "time");
        else
            c.out += "error a trace feed takes only sync\n";
    }
    watch(c);
}

void control_callback(void *arg, int events) {
    auto &c = *static_cast<control_client *>(arg);
    if (events & EVENT_IN) {
        char buf[1024];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            drop_client(c);
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.in.size() > 65536) {
            drop_client(c); // not a control client
            return;
        }
        next_command(c);
        return;
    }
    if (events & EVENT_OUT) {
        // Never answered in the pass that read the command: the keypad byte
        // and the frames are read in the passes that follow. A feed's
        // records still go out while its answer waits.
        if (c.waiting && current_clock().now_ms() >= c.answer_at_ms &&
            (server_settled() || std::chrono::steady_clock::now() - c.since >= settle_limit)) {
            c.waiting = false;
            c.out += make_reply(c.reply);
            c.reply.clear();
            publish_state();
        }
        if (!c.out.empty()) {
            ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                drop_client(c);
                return;
            }
            if (n > 0)
                c.out.erase(0, static_cast<std::size_t>(n));
        }
        next_command(c);
        return;
    }
    if (events & EVENT_ERR)
        drop_client(c);
}

void control_accept(void *, int events) {
    if (!(events & EVENT_IN))
        return;
    int fd = sock_accept(child->control_fd);
    if (fd < 0) {
        // Out of descriptors the socket stays readable: as the client
        // socket does, stop watching it until a control connection closes
        // or a second has passed, rather than spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            if (child->accept_timer == 0)
                child->accept_timer = create_timer(accept_retry_ms, nullptr, accept_retry);
            unregister_sock(child->control_fd, nullptr, control_accept);
            child->accept_paused = true;
            start_timer(child->accept_timer, 1);
        }
        return;
    }
    child->clients.emplace_back();
    control_client &c = child->clients.back();
    c.fd = fd;
    c.out = "pandel-sim boot=" + std::to_string(child->boot) +
            " clock=" + (child->clock ? "virtual" : "real") +
            " time=" + std::to_string(sim_time()) + "\n";
    watch(c);
}

// One trace line for a recorder: kind, time, boot, client, code and the
// payload in hexadecimal, so that any byte fits on the line. A device
// request that may change the display's power is followed by a line with
// the power as it now is.
void feed_tracers(const trace_event &e) {
    std::string line;
    auto add = [&line](trace_kind kind, const trace_event &ev, const std::string &payload) {
        char head[96];
        std::snprintf(head, sizeof head, "%c %lld %d %d %u ", static_cast<char>(kind),
                      static_cast<long long>(ev.time_ms), ev.boot, ev.client,
                      static_cast<unsigned>(ev.code));
        line += head;
        static const char digits[] = "0123456789abcdef";
        for (char ch : payload) {
            auto b = static_cast<unsigned char>(ch);
            line += digits[b >> 4];
            line += digits[b & 15];
        }
        line += "\n";
    };
    switch (e.kind) {
    case trace_kind::boot:
    case trace_kind::connected:
    case trace_kind::command:
    case trace_kind::packet:
    case trace_kind::closed:
    case trace_kind::key:
        add(e.kind, e, e.payload);
        break;
    case trace_kind::note:
        // The frame goes with the mark: by the time a recorder could ask for
        // it, the session may have moved on.
        if (e.text.rfind("mark ", 0) == 0) {
            const auto &frame = child->devs->last_frame();
            std::vector<std::uint8_t> png;
            if (frame.size() == frame_size && frame_to_png(frame.data(), png, 1) == 0)
                add(e.kind, e, e.text.substr(5) + '\0' + std::string(png.begin(), png.end()));
        }
        break;
    case trace_kind::device:
        if (e.text.rfind("glcd request 14", 0) == 0 || e.text.rfind("glcd request 2 ", 0) == 0) {
            const display_state &d = child->display;
            const bool dimmed = d.dot[0] == 17 && d.dot[1] == 17 && d.dot[2] == 17;
            add(trace_kind::device, e, !d.on ? "off" : dimmed ? "dimmed" : "on");
        }
        break;
    case trace_kind::clock:
    case trace_kind::frame:
        break;
    }
    if (line.empty())
        return;
    for (auto it = child->clients.begin(); it != child->clients.end();) {
        control_client &c = *it++;
        if (!c.tracing)
            continue;
        // A recorder that stops reading is dropped rather than held in memory.
        if (c.out.size() > (8u << 20)) {
            drop_client(c);
            continue;
        }
        c.out += line;
        watch(c);
    }
}

} // namespace

int run_server_child(const options &opt, int boot, int publish_fd) {
    static child_state state;
    child = &state;
    state.opt = opt;
    state.boot = boot;
    state.publish_fd = publish_fd;
    state.frame_number = opt.frame_base;
    // The supervisor hears of every record on the report pipe.
    state.trace.subscribe([](const trace_event &e) {
        std::string bytes = trace_encode(e);
        publish(message::trace, bytes.data(), bytes.size());
    });
    state.trace.subscribe(feed_tracers);

    if (opt.virtual_clock) {
        state.clock = std::make_unique<manual_clock>();
        set_clock(state.clock.get());
    }
    state.start_ms = current_clock().now_ms();

    // The control socket is made before the simulated devices go in, so
    // that its path is taken as it stands.
    // Whoever can reach the control socket holds the keypad (and with it
    // the factory reset): owner-only whatever the umask. What else the
    // server process makes is owner-only too, unless it sets a mode itself
    // (the client socket's).
    ::umask(077);
    std::string control = control_socket_path(opt.socket);
    state.control_fd = unix_listen(8, control.c_str(), 0600);
    if (state.control_fd < 0) {
        std::fprintf(stderr, "pandel-sim: cannot listen on %s: %s\n", control.c_str(),
                     std::strerror(errno));
        return 1;
    }
    register_sock(state.control_fd, EVENT_IN, nullptr, control_accept);

    state.devs = std::make_unique<virtual_devices>(opt.state_dir);
    state.devs->keep_events = false;
    state.devs->add_display_and_gpio();
    state.devs->add_keypad();
    for (const char *p : flash_paths)
        state.devs->add_flash(p, opt.flash_size);
    state.devs->on_event = observe;
    state.wrapper = std::make_unique<sim_devices>(
        *state.devs, std::map<std::string, std::string>{{"/tmp/pandel.0", opt.socket}});
    set_devices(state.wrapper.get());

    pandel_set_observer(&traffic);
    emit_text(trace_kind::boot, "boot %d: pandel starts (%s clock)", boot,
              opt.virtual_clock ? "virtual" : "real");
    publish_state();

    char name[] = "pandel";
    char *argv[] = {name, nullptr};
    return pandel_main(1, argv);
}

} // namespace pandel::sim
