/*
 * Records a simulator session from its trace feed into a script, with a PNG file for each mark
 * whose frame can be kept. record_feed opens a trace_feed, takes lines from next_line, and passes
 * them through feed_event and parse_feed_line to a script_recorder. When the connection is lost,
 * follow_reboot reopens the same trace_feed on a server with a higher boot number. Once stop is
 * set, a sync request drains the remaining records before the script is written for good.
 */
#include "tools/replay/feed_recording.h"

#include "client/pandel_client.h"
#include "tools/replay/recorder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace pandel::replay {

namespace {

// Lower-case digits only; an upper-case one gives -1, which makes parse_feed_line refuse the line.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The name is appended to the script's directory. With no slash and no leading dot it cannot lead
// to another directory or make a hidden file.
bool plain_file_name(const std::string &name) {
    if (name.empty() || name[0] == '.' || name.size() > 100)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

} // namespace

// Bytes from 0x80 up pass, so a UTF-8 name is accepted. Where plain_file_name is stricter,
// record_feed gives the frame a number instead.
std::string mark_name_refusal(const std::string &name) {
    if (name.size() > mark_name_limit)
        return "a mark name is at most " + std::to_string(mark_name_limit) + " bytes, not " +
               std::to_string(name.size());
    for (char c : name) {
        // Where char is signed, a byte such as 0xC3 would be negative and be taken for a control
        // character.
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "0x%02x", b);
            return std::string("a mark name is one word without control characters; byte ") +
                   shown + " is not allowed in it";
        }
    }
    return "";
}

// Uses the first "key=" in the line. Digits end at the first other character, and a value that
// does not start with a number gives 0, not -1.
long field_of(const std::string &line, const std::string &key) {
    auto pos = line.find(key + "=");
    return pos == std::string::npos ? -1
                                    : std::strtol(line.c_str() + pos + key.size() + 1, nullptr, 10);
}

bool parse_greeting(const std::string &line, long &boot, std::string &clock) {
    if (line.rfind("pandel-sim ", 0) != 0)
        return false;
    boot = field_of(line, "boot");
    auto c = line.find("clock=");
    // In "pandel-sim boot=3 clock=virtual time=0" the key is at 18 and the next space at 31, so 31
    // - 18 - 6 = 7 characters are taken. Without a space the count is huge and substr stops at the
    // line's end.
    clock = c == std::string::npos ? "" : line.substr(c + 6, line.find(' ', c) - c - 6);
    return true;
}

// The buffer goes with the connection, or half a line from the old server would be joined to the
// next one's greeting. Calling it again does no harm, as fd is then -1.
void trace_feed::drop() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    buffer.clear();
}

// Any earlier connection is dropped first, and every failure drops the new one, so fd is valid
// afterwards only on success. boot and clock may already have changed when the trace request
// fails.
bool trace_feed::open(const std::string &path, std::string &error) {
    trace_feed &link = *this;
    link.drop();
    link.fd = client_connect(path);
    if (link.fd < 0) {
        error = client_error();
        return false;
    }
    std::string greeting, reply;
    if (link.next_line(greeting, 5000) != 1 || !parse_greeting(greeting, link.boot, link.clock)) {
        error = "no greeting from the simulator on " + path;
        link.drop();
        return false;
    }
    if (client_send(link.fd, "trace\n") < 0 || link.next_line(reply, 5000) != 1 ||
        reply.rfind("ok trace", 0) != 0) {
        error = "the simulator gives no trace feed" + (reply.empty() ? "" : ": " + reply);
        link.drop();
        return false;
    }
    return true;
}

// Lines already buffered are handed out before the socket is touched, so one recv may serve
// several calls. An unfinished line stays buffered when 0 is returned. The timeout applies to each
// poll, so a line arriving in pieces can take longer.
int trace_feed::next_line(std::string &line, int timeout_ms) {
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return 1;
        }
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        // An interrupting signal counts as "no line yet", which lets the caller look at its stop
        // flag.
        if (n < 0 && errno == EINTR)
            return 0;
        if (n == 0)
            return 0;
        char buf[65536];
        // A poll error and a recv of 0, the peer's close, both end as -1.
        ssize_t got = n < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            return -1;
        buffer.append(buf, static_cast<std::size_t>(got));
    }
}

bool feed_event(const std::string &line, session_event &e) {
    char kind = 0;
    if (!parse_feed_line(line, kind, e))
        return false;
    using k = session_event::kind;
    switch (kind) {
    case 'b':
        e.what = k::boot;
        return true;
    case 'o':
        e.what = k::connected;
        return true;
    case 'c':
        e.what = k::command;
        return true;
    case 'p': {
        // The packet as it travels, as an expect line names it.
        e.what = k::packet;
        // Puts the code byte and a decimal length of at least four digits in front: code 'A' with
        // payload "hello" becomes "A0005hello".
        char length[8];
        std::snprintf(length, sizeof length, "%04zu", e.payload.size());
        e.payload = std::string(1, static_cast<char>(e.code)) + length + e.payload;
        return true;
    }
    case 'x':
        e.what = k::closed;
        return true;
    case 'k':
        e.what = k::key;
        return true;
    case 'd':
        e.what = k::display;
        return true;
    case 'n':
        e.what = k::mark;
        return true;
    default:
        return false;
    }
}

namespace {

// After a reboot: the next server, once it answers with a newer boot.
bool follow_reboot(trace_feed &link, const std::string &path, const std::atomic<bool> &stop,
                   std::string &error) {
    // Kept aside because open overwrites link.boot, even on an attempt that then fails.
    long old_boot = link.boot;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        // An equal boot number means the old server is still answering, so that connection is
        // dropped and tried again after 50 ms.
        if (link.open(path, error) && link.boot > old_boot)
            return true;
        link.drop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "the simulator did not come back after boot " + std::to_string(old_boot);
    return false;
}

// Replaces the whole file. The stream is tested only after close, so that an error in the final
// flush is seen too.
bool write_file(const std::string &path, const std::string &bytes, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

// "c 1200 3 1 0 6869" gives kind c, time 1200, boot 3, client 1, code 0 and the payload "hi". When
// it returns false, the event may be partly filled and should not be used.
bool parse_feed_line(const std::string &line, char &kind, session_event &e) {
    std::istringstream in(line);
    std::string k, hex;
    long long time = 0;
    unsigned code = 0;
    // code is read as a number into an unsigned; reading straight into an unsigned char would take
    // a single character.
    if (!(in >> k >> time >> e.boot >> e.client >> code) || k.size() != 1 || code > 255)
        return false;
    in >> hex;
    // A line without the last field leaves hex empty, which passes as an empty payload.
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

int record_feed(const std::string &control_path, const std::string &script_path,
                const std::atomic<bool> &stop, recording_summary &summary, std::string &error,
                const std::function<void(const std::string &)> &say,
                const std::function<void()> &started) {
    auto tell = [&say](const std::string &text) {
        if (say)
            say(text);
    };
    auto slash = script_path.rfind('/');
    // Keeps the slash: "out/run" gives "out/", and a bare name gives "", the current directory.
    const std::string dir = slash == std::string::npos ? "" : script_path.substr(0, slash + 1);
    trace_feed feed;
    if (!feed.open(control_path, error))
        return -1;
    summary = recording_summary{};
    summary.clock = feed.clock;
    script_recorder recorder(feed.clock != "virtual");
    // The file exists from the start, so that a wrong name shows at once.
    if (!write_file(script_path, recorder.script(), error))
        return -1;
    if (started)
        started();

    using k = session_event::kind;
    auto take = [&](const std::string &line) {
        session_event e;
        if (!feed_event(line, e))
            return;
        // The frame's file is written at once, while the recorder gets only its name, so the PNG
        // bytes stay out of the script.
        if (e.what == k::mark) {
            // A mark comes with the frame as it was then: NAME, a zero byte, the PNG.
            auto zero = e.payload.find('\0');
            if (zero == std::string::npos) {
                tell("a mark came without its frame");
                return;
            }
            std::string name = e.payload.substr(0, zero);
            // Counted before the name is chosen, so numbering starts at frame-1. A failed write
            // takes the count back, and the summary covers only frames that were kept.
            ++summary.frames;
            if (!plain_file_name(name))
                name = "frame-" + std::to_string(summary.frames);
            // "door" becomes "door.png" and "door.png" stays. The length test keeps size() - 4
            // from wrapping on short names.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".png") != 0)
                name += ".png";
            std::string why;
            if (!write_file(dir + name, e.payload.substr(zero + 1), why)) {
                --summary.frames;
                tell("the golden frame was not kept: " + why);
                return;
            }
            tell("golden frame " + dir + name);
            e.payload = name;
        }
        recorder.add(e);
    };
    int status = 0;
    while (!stop) {
        std::string line;
        // The short timeout bounds how long a quiet feed can delay noticing stop.
        int r = feed.next_line(line, 200);
        if (r == 0)
            continue;
        if (r < 0) {
            // The server has gone: a reboot.
            if (!follow_reboot(feed, control_path, stop, error)) {
                // Being stopped during the wait for a reboot is a normal end. The break, rather
                // than a return, still gets the recorded script written.
                status = stop ? 0 : -1;
                break;
            }
            continue;
        }
        take(line);
    }
    // Stopped: what the server has done by now may still be on its way (a
    // client's close after the session's last line, say). The feed answers
    // sync once the server has settled, after every record before it.
    if (feed.fd >= 0 && client_send(feed.fd, "sync\n") >= 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string line;
            int r = feed.next_line(line, 200);
            // A record starts with a one-letter kind and a space, so it cannot be mistaken for the
            // reply to sync. A lost connection or the ten-second limit ends the wait as well.
            if (r < 0 || line.rfind("ok ", 0) == 0 || line.rfind("error ", 0) == 0)
                break;
            if (r > 0)
                take(line);
        }
    }
    summary.lines = recorder.lines();
    std::string why;
    // Runs even when status is -1. The separate why keeps the feed's error from being overwritten
    // unless this write fails too.
    if (!write_file(script_path, recorder.script(), why)) {
        error = why;
        return -1;
    }
    return status;
}

} // namespace pandel::replay
