// What the supervisor knows of the panel, as the server process reports
// it: the last frame (kept across restarts, like the glass keeps its
// picture), power, dot current, backlight and the device request log.
// Shared by the reader of the server's reports, the web server's threads
// and the supervisor loop.
#pragma once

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
    std::string server; // "starting", "running", "restarting", "stopped: ..."

    std::deque<std::pair<std::uint64_t, std::string>> log;
    std::uint64_t next_log_id = 1;

    // Requests of the page to the supervisor loop.
    bool restart_requested = false;
    // Set when the page's server stops: long polls return at once.
    bool closing = false;
};

constexpr std::size_t frame_history = 64;
constexpr std::size_t log_kept = 2000;

// Callers hold the lock.
void add_log(panel_state &s, std::string line);
void bump(panel_state &s);

// Sends one command line to the server's control socket and returns its
// answer line ("ok ..." / "error ..."); an empty string when the server
// cannot be reached.
using control_sender = std::function<std::string(const std::string &line)>;

// Starts the page's HTTP server on 127.0.0.1 (port 0: any free port) in
// threads of its own; nullptr when it cannot be bound (error says why).
struct web_server;
web_server *web_start(panel_state &state, control_sender control, int port, std::string &error);
int web_port(web_server *server);
void web_stop(web_server *server);

} // namespace pandel::sim
