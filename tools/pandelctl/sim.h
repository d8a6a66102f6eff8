// pandelctl sim: the simulator's keypad, clock and snapshots, and scripts
// that mix them with client subcommands and expectations.
#pragma once

#include "client/pandel_client.h"
#include "tools/pandelctl/control.h"
#include "tools/replay/feed_recording.h"
#include "tools/replay/recorder.h"

#include <unistd.h>

#include <sys/types.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pandel::ctl {

// A script's client connection, opened when it first sends or expects.
struct script_client {
    std::string path;
    int fd = -1;
    packet_reader reader;

    ~script_client() {
        if (fd >= 0)
            ::close(fd);
    }
    bool ensure(std::string &error) {
        if (fd >= 0)
            return true;
        reader = packet_reader{};
        fd = client_connect(path);
        if (fd < 0) {
            error = client_error();
            return false;
        }
        return true;
    }
};

// Clients played by a program of their own (sim run --client-program): the
// script's lines for them are checked against the simulator's trace
// instead of being sent. Script labels go to the program's connections in
// the order they first show in the trace.
struct live_clients {
    replay::trace_feed feed;
    std::map<int, int> label_of; // the server's connection number -> label
    int next_label = 1;
    // By label: the commands each sent, the packets each was sent, and its
    // connects and closes, not yet matched by a script line.
    std::map<int, std::deque<replay::session_event>> commands, packets, lifecycle;
    pid_t program = -1;
};

struct sim_context {
    control_link control;
    // A script's connections by the number it gives them (client N); the
    // lines before the first "client" line use connection 1.
    std::string client_path;
    std::map<int, script_client> clients;
    int current = 1;
    script_client &client() {
        script_client &c = clients[current];
        c.path = client_path;
        return c;
    }
    void close_clients() { clients.clear(); }

    // Golden frames: relative names are taken from the script's directory;
    // --update-frames rewrites them instead of comparing.
    std::string frame_dir;
    bool update_frames = false;
    // Files that show the last failure (a diff picture), for the report.
    std::vector<std::string> evidence;
    // What the line being run noticed without failing, for the report.
    std::vector<std::string> notes;

    std::unique_ptr<live_clients> live;
};

struct run_options {
    bool update_frames = false;
    std::string junit;          // write a JUnit XML report here
    std::string client_program; // a shell command that plays the script's clients
};

// Live clients: the trace feed opened, then the program started with
// PANDEL_SOCKET set to the client socket. 0, or an exit status.
int live_start(sim_context &ctx, const std::string &command, std::string &error);
void live_stop(sim_context &ctx);
// The script's line for the current client, checked against what the
// program did: a frame it sent (a difference is noted, on standard error
// and in the report; the frames and packets that follow decide), a packet it was sent, no
// packet waiting, its connect or its close. 0, or an exit status.
int live_command(sim_context &ctx, const std::string &frame, std::string &error);
int live_expect(sim_context &ctx, const std::string &packet, std::string &error);
int live_expect_none(sim_context &ctx, std::string &error);
int live_lifecycle(sim_context &ctx, bool connect, std::string &error);

// One sim command; in scripts also the client subcommands and the
// expectations. Returns 0, exit_failed for a failed expectation, or
// another exit status, with the reason in error.
int sim_command(sim_context &ctx, const std::vector<std::string> &words, bool in_script,
                std::string &error);

// Splits a script line into words: blanks separate, "..." keeps blanks and
// takes the escapes, '...' keeps everything as written.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &error);

// The panel's frame as a PNG at scale 1..16, from the control socket.
bool fetch_snapshot(sim_context &ctx, long scale, std::string &png, std::string &error);

// pandelctl sim record FILE: until Ctrl-C.
int record_session(sim_context &ctx, const std::string &file);

int run_script(sim_context &ctx, const std::string &file, const run_options &options);
int sim_main(const std::string &socket, const std::vector<std::string> &args);
void print_sim_help();
// A command that only a script knows (expect, connect, client, ...).
bool sim_command_script_only(const std::string &name);
// The entry of one sim or script command; false for a name it does not know.
bool print_sim_command_help(const std::string &name);

} // namespace pandel::ctl
