// The command line of every pandel program: getopt_long with -h/--help and
// --version built in, and one answer to a mistake (the usage on standard
// error, exit status 2).
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

namespace pandel {

// The project's version and the source's git description, fixed when the
// program was built: "0.1 (git 6691d11)".
const char *pandel_version();

constexpr int exit_bad_option = 2;

struct cli_option {
    const char *name; // the long name, without "--"
    char short_name;  // 0: long form only
    bool takes_value;
};

struct command_line {
    const char *program;
    void (*print_help)(std::FILE *to);
    std::span<const cli_option> options;
    // Options end at the first operand (a subcommand's own options follow it).
    bool stop_at_operand = false;
    // A program of options only: an operand is a mistake like an unknown option.
    bool no_operands = false;
};

// Called for each option in order with its index in the table and its value
// (null without one). Returns 0 to go on, or the exit status to end with
// after its own message.
using cli_handler = std::function<int(std::size_t option, const char *value)>;

// Parses argv. Returns the index of the first operand, or -1 with the exit
// status in status: 0 after --help or --version, exit_bad_option after an
// unknown option or a missing value, or what the handler returned.
int parse_command_line(int argc, char **argv, const command_line &line, const cli_handler &handler,
                       int &status);

// "PROGRAM VERSION" on standard output, the first line help2man reads.
void print_version(const char *program);

} // namespace pandel
