// The control socket beside the client socket: it feeds the keypad, moves
// the virtual clock and hands out frames and snapshots; each answer waits
// until the server has handled what the command caused and written out the
// packets, so that a script sees the effect of one line before it runs the
// next. After "trace" a connection is a recorder's feed of trace lines.
#include "sim/server_child.h"

#include "display/snapshot.h"
#include "tools/replay/feed_recording.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>
#include <utility>

namespace pandel::sim::server_process {

namespace {

// A control answer waits for the server to settle at most this long, so
// that a client that never reads its packets cannot hold a script for ever.
constexpr auto settle_limit = std::chrono::seconds(2);
// The virtual clock stops short of the end of its type, with room for
// every timer's period on top of it.
constexpr std::int64_t clock_end_ms = std::numeric_limits<std::int64_t>::max() / 4;
// Out of descriptors, accepting on the control socket waits this long.
constexpr int accept_retry_ms = 1000;

void control_callback(void *arg, int events);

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
    // The commands that only ask: their answer is made when it is sent.
    static constexpr std::pair<std::string_view, const char *> asking[] = {{"time", "time"},
                                                                           {"sync", "time"},
                                                                           {"state", "state"},
                                                                           {"screen", "screen"},
                                                                           {"frame", "frame"}};
    for (const auto &[name, reply] : asking)
        if (cmd == name) {
            answer(c, reply);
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
                  "\" (press, release, key, advance, time, state, screen, frame, snapshot, sync, "
                  "trace, mark)\n");
}

// The answer is made when it is sent, so that it tells the time and the
// display as they are after the command has had its effect.
std::string make_reply(const std::string &pending) {
    if (pending == "time")
        return "ok time=" + std::to_string(sim_time()) + " boot=" + std::to_string(child->boot) +
               "\n";
    if (pending == "state")
        return "ok " + state_text() + "\n";
    if (pending == "screen") {
        // The screen the server shows: the connections open, the active
        // one's number, mode and the markup it keeps (text, input or menu),
        // the bytes after the line. client=0: no connection.
        const pandel_ctx *server = pandel_server();
        const uiconn *active = server ? server->active : nullptr;
        const std::string clients = "clients=" + std::to_string(child->client_numbers.size());
        if (!active)
            return "ok " + clients + " client=0 mode=0 text=0\n";
        auto number = child->client_numbers.find(active);
        const std::size_t size = active->text ? strnlen(active->text.get(), active->text_size) : 0;
        return "ok " + clients + " client=" +
               std::to_string(number == child->client_numbers.end() ? 0 : number->second) +
               " mode=" + std::to_string(active->mode) + " text=" + std::to_string(size) + "\n" +
               std::string(active->text.get(), size);
    }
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

} // namespace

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

} // namespace pandel::sim::server_process
