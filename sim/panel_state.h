// What the supervisor knows of the panel, as the server process reports
// it: the last frame (kept across restarts, like the glass keeps its
// picture), power, dot current, backlight and the recent trace records.
// Shared by the reader of the server's reports, the web server's thread
// and the supervisor loop.
#pragma once

#include "sim/trace.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pandel::sim {

struct panel_state {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t version = 0; // grows with every change

    std::vector<std::uint8_t> frame; // empty until the first frame
    std::uint64_t frame_number = 0;  // counts every frame of every boot
    // Recent frames by number, for looking back at screens that did not stay
    // long (the factory reset's).
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> history;

    int on = 0;
    int dot[3] = {0, 0, 0};
    int backlight = 0;
    long long time_ms = 0;
    int boot = 0;
    bool virtual_clock = false;
    // Where the page's session recordings go, one directory each.
    std::string recordings_dir;
    std::string server; // "starting", "running", "restarting", "stopped: ..."

    // The recent trace records by id (ids grow by one), for the page's
    // device log and protocol trace.
    std::deque<std::pair<std::uint64_t, trace_event>> events;
    std::uint64_t next_event_id = 1;
    // Every record as it arrives, published outside the lock, so that a
    // subscriber may look at the rest of the state.
    trace_bus trace;
    // Called (under the lock) after every bump: the web server's wake-up.
    std::function<void()> on_change;

    // Requests of the page to the supervisor loop.
    bool restart_requested = false;
};

constexpr std::size_t frame_history = 64;
constexpr std::size_t events_kept = 2000;

// Callers hold the lock. add_event keeps the record and returns its id;
// the caller publishes it on s.trace once the lock is released.
std::uint64_t add_event(panel_state &s, const trace_event &event);
void bump(panel_state &s);
// A line of the supervisor's own for the log, kept and published: takes
// the lock itself.
void add_note(panel_state &s, const std::string &text);
// A record as a line of the page's log: the time and trace_describe.
std::string log_line(const trace_event &event);

// Starts the page's HTTP server on 127.0.0.1 (port 0: any free port) in a
// thread of its own; keys and clock steps go to the control socket at
// control_path. nullptr when it cannot listen: error says why, and
// port_in_use tells a port that another program holds.
struct web_server;
web_server *web_start(panel_state &state, const std::string &control_path, int port,
                      std::string &error, bool &port_in_use);
int web_port(web_server *server);
void web_stop(web_server *server);

} // namespace pandel::sim
