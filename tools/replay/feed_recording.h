// A recording taken from the simulator's trace feed: the control socket's
// "trace" command gives every client connection, command and packet, key
// byte, change of display power and mark as a line; this follows it (and
// the next server after a reboot) until told to stop, and writes the
// script with a golden frame beside it for every mark. pandelctl sim
// record and the simulator's page both record this way.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace pandel::replay {

struct recording_summary {
    int lines = 0;
    int frames = 0;
    std::string clock; // "virtual" or "real"
};

struct session_event;

// The connection of a feed: the greeting "pandel-sim boot=N clock=...
// time=MS", then "ok trace ..." and one line a record.
struct trace_feed {
    int fd = -1;
    std::string buffer;
    long boot = -1;
    std::string clock;

    trace_feed() = default;
    trace_feed(const trace_feed &) = delete;
    trace_feed &operator=(const trace_feed &) = delete;
    ~trace_feed() { drop(); }
    void drop();
    // Connects to the control socket at path and asks for the feed.
    bool open(const std::string &path, std::string &error);
    // A whole line within timeout_ms: 1; none yet: 0; the server has gone: -1.
    int next_line(std::string &line, int timeout_ms);
};

// The number after "key=" in a line of the control socket; -1 without one.
long field_of(const std::string &line, const std::string &key);
// The control socket's greeting, "pandel-sim boot=N clock=... time=MS": its
// boot number and clock; false for a line of another form.
bool parse_greeting(const std::string &line, long &boot, std::string &clock);

// A mark's name travels as one word of a control line and comes back as a
// golden frame's file name: at most this many bytes, none of them a space,
// a line end, a zero byte or another control character.
constexpr std::size_t mark_name_limit = 100;
// Why name cannot be a mark's name; empty when it can (an empty name is a
// mark without one, its frame numbered).
std::string mark_name_refusal(const std::string &name);

// One feed line, "KIND TIME BOOT CLIENT CODE HEX"; false for a line of
// another form.
bool parse_feed_line(const std::string &line, char &kind, session_event &event);
// The line as an event of the recorder (a packet as it travels, a mark's
// payload its name, a zero byte and the PNG); false for a line the recorder
// has no use for.
bool feed_event(const std::string &line, session_event &event);

// Connects to control_path and records into script_path until stop is
// set. started is called once the feed is open (the script file exists
// then), say with each thing worth telling a person. 0, or -1 with error
// set (the script holds what was recorded up to the failure).
int record_feed(const std::string &control_path, const std::string &script_path,
                const std::atomic<bool> &stop, recording_summary &summary, std::string &error,
                const std::function<void(const std::string &)> &say = {},
                const std::function<void()> &started = {});

} // namespace pandel::replay
