// pandelctl sim record: follows the simulator's trace from now until
// Ctrl-C and writes what happened as a script, with a golden frame for
// every mark. A reboot of the server (a factory reset) is followed: the
// recorder waits for the new server and goes on.
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/sim.h"
#include "tools/replay/recorder.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace pandel::ctl {
namespace {

volatile std::sig_atomic_t stop_recording = 0;

void on_stop(int) {
    stop_recording = 1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// "KIND TIME BOOT CLIENT CODE HEX" as the simulator's trace feed sends it.
bool parse_trace_line(const std::string &line, char &kind, replay::session_event &e) {
    std::istringstream in(line);
    std::string k, hex;
    long long time = 0;
    unsigned code = 0;
    if (!(in >> k >> time >> e.boot >> e.client >> code) || k.size() != 1 || code > 255)
        return false;
    in >> hex;
    if (hex.size() % 2)
        return false;
    e.payload.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        e.payload += static_cast<char>(hi << 4 | lo);
    }
    kind = k[0];
    e.time_ms = time;
    e.code = static_cast<unsigned char>(code);
    return true;
}

bool plain_file_name(const std::string &name) {
    if (name.empty() || name[0] == '.' || name.size() > 100)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

struct recording {
    std::string script_path;
    std::string dir; // beside the script, with a trailing slash or empty
    replay::script_recorder recorder{false};
    int frames = 0;
};

// A mark: the panel as it was at the mark, kept as the golden frame under
// its name.
bool take_mark(recording &rec, std::string name, const std::string &png, std::string &file,
               std::string &error) {
    ++rec.frames;
    if (!plain_file_name(name))
        name = "frame-" + std::to_string(rec.frames);
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0)
        name += ".png";
    std::ofstream out(rec.dir + name, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
        error = "cannot write " + rec.dir + name + ": " + std::strerror(errno);
        return false;
    }
    file = name;
    return true;
}

bool write_script(const recording &rec, std::string &error) {
    std::ofstream out(rec.script_path, std::ios::binary | std::ios::trunc);
    std::string text = rec.recorder.script();
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        error = "cannot write " + rec.script_path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Opens the trace feed on link; the answer tells the clock.
bool open_feed(control_link &link, std::string &error) {
    std::string reply;
    if (!control_connect(link, error))
        return false;
    std::string line = "trace\n";
    if (client_send(link.fd, line) < 0 || !control_read_line(link, reply, 5000) ||
        reply.rfind("ok trace", 0) != 0) {
        error = "the simulator does not give its trace: " + reply;
        link.drop();
        return false;
    }
    return true;
}

} // namespace

int record_session(sim_context &ctx, const std::string &file) {
    recording rec;
    rec.script_path = file;
    auto slash = file.rfind('/');
    rec.dir = slash == std::string::npos ? "" : file.substr(0, slash + 1);
    control_link feed;
    feed.path = ctx.control.path;
    std::string error;
    if (!open_feed(feed, error)) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        return exit_no_server;
    }
    rec.recorder = replay::script_recorder(feed.clock != "virtual");
    // The file exists from the start, so that a wrong name shows at once.
    if (!write_script(rec, error)) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        return exit_usage;
    }
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::fprintf(stderr,
                 "pandelctl: recording into %s (%s clock); pandelctl sim mark [NAME] keeps a "
                 "golden frame; Ctrl-C stops\n",
                 file.c_str(), feed.clock.c_str());

    using k = replay::session_event::kind;
    while (!stop_recording) {
        auto nl = feed.buffer.find('\n');
        if (nl == std::string::npos) {
            pollfd p{feed.fd, POLLIN, 0};
            int n = ::poll(&p, 1, 200);
            if (n <= 0)
                continue;
            char buf[65536];
            ssize_t got = ::recv(feed.fd, buf, sizeof buf, 0);
            if (got > 0) {
                feed.buffer.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            // The server has gone: a reboot. Follow the next one.
            long old_boot = feed.boot;
            feed.drop();
            ctx.control.drop();
            if (!control_wait(feed, 30, old_boot, error) || !open_feed(feed, error)) {
                std::fprintf(stderr, "pandelctl: the simulator did not come back: %s\n",
                             error.c_str());
                break;
            }
            continue;
        }
        std::string line = feed.buffer.substr(0, nl);
        feed.buffer.erase(0, nl + 1);
        char kind = 0;
        replay::session_event e;
        if (!parse_trace_line(line, kind, e))
            continue;
        switch (kind) {
        case 'b':
            e.what = k::boot;
            break;
        case 'o':
            e.what = k::connected;
            break;
        case 'c':
            e.what = k::command;
            break;
        case 'p':
            e.what = k::packet;
            // The packet as it travels, as an expect line names it.
            {
                std::string bytes;
                char length[8];
                std::snprintf(length, sizeof length, "%04zu", e.payload.size());
                bytes = std::string(1, static_cast<char>(e.code)) + length + e.payload;
                e.payload = bytes;
            }
            break;
        case 'x':
            e.what = k::closed;
            break;
        case 'k':
            e.what = k::key;
            break;
        case 'd':
            e.what = k::display;
            break;
        case 'n': {
            e.what = k::mark;
            std::string name;
            auto zero = e.payload.find('\0');
            if (zero == std::string::npos) {
                std::fprintf(stderr, "pandelctl: a mark came without its frame\n");
                continue;
            }
            if (!take_mark(rec, e.payload.substr(0, zero), e.payload.substr(zero + 1), name,
                           error)) {
                std::fprintf(stderr, "pandelctl: the golden frame was not kept: %s\n",
                             error.c_str());
                continue;
            }
            e.payload = name;
            std::fprintf(stderr, "pandelctl: golden frame %s%s\n", rec.dir.c_str(), name.c_str());
            break;
        }
        default:
            continue;
        }
        rec.recorder.add(e);
    }
    if (!write_script(rec, error)) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        return exit_failed;
    }
    std::printf("%s: %d lines, %d golden frames\n", file.c_str(), rec.recorder.lines(), rec.frames);
    return 0;
}

} // namespace pandel::ctl
