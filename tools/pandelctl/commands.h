// The client subcommands: one row each, with the function that turns its
// arguments into a command frame.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace pandel::ctl {

using builder = int (*)(const std::vector<std::string> &args, std::string &frame,
                        std::string &error);

struct subcommand {
    const char *name;
    const char *usage;
    const char *summary;
    const char *details;
    int min_args;
    int max_args;
    builder build; // null: listen
};

std::span<const subcommand> all_subcommands();
const subcommand *find_subcommand(const std::string &name);
void print_subcommand_help(const subcommand &s);
void print_help(std::FILE *to);
void print_watch_help();

} // namespace pandel::ctl
