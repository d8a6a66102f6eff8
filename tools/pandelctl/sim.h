// pandelctl sim: the simulator's keypad, clock and snapshots, and scripts
// that mix them with client subcommands and expectations.
#pragma once

#include "client/pandel_client.h"
#include "tools/pandelctl/control.h"

#include <unistd.h>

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
    script_client client;
};

// One sim command; in scripts also the client subcommands and the
// expectations. Returns 0, exit_failed for a failed expectation, or
// another exit status, with the reason in error.
int sim_command(sim_context &ctx, const std::vector<std::string> &words, bool in_script,
                std::string &error);

// Splits a script line into words: blanks separate, "..." keeps blanks and
// takes the escapes, '...' keeps everything as written.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &error);

int run_script(sim_context &ctx, const std::string &file);
int sim_main(const std::string &socket, const std::vector<std::string> &args);
void print_sim_help();

} // namespace pandel::ctl
