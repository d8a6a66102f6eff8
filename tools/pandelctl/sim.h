// pandelctl sim: the simulator's keypad, clock and snapshots, and scripts
// that mix them with client subcommands and expectations.
#pragma once

#include "client/pandel_client.h"
#include "tools/pandelctl/control.h"

#include <unistd.h>

#include <map>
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
};

struct run_options {
    bool update_frames = false;
    std::string junit; // write a JUnit XML report here
};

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

} // namespace pandel::ctl
