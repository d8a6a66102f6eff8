// pandelctl: drives the panel server from a shell. Every command is a row of
// the table in commands.cpp: one subcommand per command of the protocol,
// `listen` for the packets that come back, `watch` and `sim ...` for the
// simulator's panel, keypad, clock and snapshots.
#include "client/pandel_client.h"
#include "platform/command_line.h"
#include "tools/pandelctl/commands.h"
#include "tools/pandelctl/common.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace pandel;
using namespace pandel::ctl;

// Tries three forms in turn: help, a row with a program of its own, and a chain of steps over one
// connection. The chain stops at the first step that cannot be sent, and the exit status tells of
// it.
int main(int argc, char **argv) {
    std::string socket = client_socket_path();
    static const cli_option options[] = {{"socket", 0, true}};
    const command_line line{"pandelctl", print_help, options, true};
    int parse_status = 0;
    int first = parse_command_line(
        argc, argv, line,
        [&](std::size_t, const char *value) {
            socket = value;
            return 0;
        },
        parse_status);
    // A negative index means that the parser has settled the run; parse_status is then the exit
    // status.
    if (first < 0)
        return parse_status;
    std::vector<std::string> args(argv + first, argv + argc);
    std::size_t i = 0;
    if (i >= args.size()) {
        print_help(stdout);
        return exit_usage;
    }
    if (args[i] == "help") {
        const subcommand *s = i + 1 < args.size() ? find_subcommand(args[i + 1]) : nullptr;
        if (s)
            print_subcommand_help(*s);
        else
            print_help(stdout);
        return 0;
    }
    // Such a row gets all the remaining arguments as they are, a "+" among them, and cannot be
    // part of a chain.
    if (const subcommand *s = find_subcommand(args[i]); s && s->program) {
        std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        return s->program(socket, rest);
    }

    // Steps joined by "+", all checked before anything is sent.
    struct step {
        const subcommand *command;
        std::vector<std::string> args;
        std::string frame;
        bool ends = false; // the run ends with the row's end
    };
    std::vector<step> steps;
    while (i < args.size()) {
        const subcommand *s = find_subcommand(args[i]);
        if (!s || s->program) {
            std::fprintf(stderr, "pandelctl: unknown command \"%s\" (pandelctl --help)\n",
                         args[i].c_str());
            return exit_usage;
        }
        // A row with an end but no end_option always ends the run. One with an end_option does so
        // only if that option is among its arguments, which the loop below finds out.
        step st{s, {}, {}, s->end && !s->end_option};
        for (++i; i < args.size() && args[i] != "+"; ++i) {
            // The end option is kept out of args, so it does not count against min_args and
            // max_args.
            if (s->end_option && args[i] == s->end_option)
                st.ends = true;
            else
                st.args.push_back(args[i]);
        }
        if (i < args.size())
            ++i; // the "+"
        // Nothing has been sent yet, so asking for help in any step leaves the steps before it
        // undone as well.
        for (const auto &a : st.args) {
            if (a == "--help" || a == "-h") {
                print_subcommand_help(*s);
                return 0;
            }
        }
        std::string error;
        if (static_cast<int>(st.args.size()) < s->min_args ||
            static_cast<int>(st.args.size()) > s->max_args) {
            std::fprintf(stderr, "pandelctl: usage: pandelctl %s %s\n", s->name, s->usage);
            return exit_usage;
        }
        // A row without build has no frame. check runs just for a step that ends the run, since
        // the arguments it looks at are used by end.
        if ((s->build && s->build(st.args, st.frame, error) < 0) ||
            (st.ends && s->check && s->check(st.args, error) < 0)) {
            std::fprintf(stderr, "pandelctl: %s: %s\n", s->name, error.c_str());
            return exit_usage;
        }
        // The send loop leaves after an end, so a step behind it would never go out.
        if (st.ends && i < args.size()) {
            std::fprintf(stderr, "pandelctl: %s%s%s must be the last command\n", s->name,
                         s->end_option ? " " : "", s->end_option ? s->end_option : "");
            return exit_usage;
        }
        steps.push_back(std::move(st));
    }

    int fd = client_connect(socket);
    if (fd < 0)
        return no_server(socket);
    int status = 0;
    for (const auto &st : steps) {
        // The frame goes out before end runs, and end is given the same frame.
        if (st.command->build && client_send(fd, st.frame) < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            status = exit_no_server;
            break;
        }
        if (st.ends) {
            status = st.command->end(fd, st.args, st.frame);
            break;
        }
    }
    ::close(fd);
    return status;
}
