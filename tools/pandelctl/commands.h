// pandelctl's commands, one row each: the client commands with the function
// that turns their arguments into a command frame, the steps that end a run
// on the connection (listen, menu --follow), and the programs of their own
// (watch, sim).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace pandel::ctl {

using builder = int (*)(const std::vector<std::string> &args, std::string &frame,
                        std::string &error);
// A step that ends a run by keeping the connection (listen, menu --follow):
// check takes its arguments before anything is sent; run has the
// connection once every frame before it, and its own (frame), is out.
using end_check = int (*)(const std::vector<std::string> &args, std::string &error);
using end_run = int (*)(int fd, const std::vector<std::string> &args, const std::string &frame);
// A command that is a program of its own (watch, sim): everything after its
// name, and the socket given to pandelctl.
using own_program = int (*)(const std::string &socket, const std::vector<std::string> &args);

struct subcommand {
    const char *name;
    const char *usage;
    const char *summary;
    const char *details;
    int min_args = 0;
    int max_args = 0;
    builder build = nullptr; // the frame the step sends; null: none
    // end_option (a word among the arguments, "--follow") makes the step
    // end the run with end; without an end_option every use of the row
    // ends it.
    const char *end_option = nullptr;
    end_check check = nullptr;
    end_run end = nullptr;
    own_program program = nullptr;
    void (*help)() = nullptr; // a help of its own; null: usage, summary and details
};

std::span<const subcommand> all_subcommands();
const subcommand *find_subcommand(const std::string &name);
void print_subcommand_help(const subcommand &s);
void print_help(std::FILE *to);

} // namespace pandel::ctl
