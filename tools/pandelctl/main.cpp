// pandelctl: drives the panel server from a shell, one subcommand per
// command of the protocol, `listen` for the packets that come back, and
// `sim ...` for the simulator's keypad, clock and snapshots.
#include "client/pandel_client.h"
#include "platform/command_line.h"
#include "tools/pandelctl/commands.h"
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/listen.h"
#include "tools/pandelctl/sim.h"
#include "tools/pandelctl/watch.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace pandel;
using namespace pandel::ctl;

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
    if (first < 0)
        return parse_status;
    std::vector<std::string> args(argv + first, argv + argc);
    std::size_t i = 0;
    if (i >= args.size()) {
        print_help(stdout);
        return exit_usage;
    }
    if (args[i] == "help") {
        if (i + 1 < args.size()) {
            if (args[i + 1] == "watch") {
                print_watch_help();
                return 0;
            }
            if (args[i + 1] == "sim") {
                print_sim_help();
                return 0;
            }
            if (const subcommand *s = find_subcommand(args[i + 1])) {
                print_subcommand_help(*s);
                return 0;
            }
        }
        print_help(stdout);
        return 0;
    }
    if (args[i] == "watch") {
        std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
        for (const auto &a : rest) {
            if (a == "--help" || a == "-h") {
                print_watch_help();
                return 0;
            }
        }
        watch_options opt;
        std::string error;
        if (parse_watch(rest, opt, error) < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
            return exit_usage;
        }
        return watch(socket, opt);
    }
    if (args[i] == "sim")
        return sim_main(socket, std::vector<std::string>(args.begin() + i + 1, args.end()));

    // Steps joined by "+", all checked before anything is sent.
    struct step {
        const subcommand *command;
        std::vector<std::string> args;
        std::string frame;
        listen_options listen;
        bool follow = false; // menu --follow
    };
    std::vector<step> steps;
    while (i < args.size()) {
        const subcommand *s = find_subcommand(args[i]);
        if (!s) {
            std::fprintf(stderr, "pandelctl: unknown command \"%s\" (pandelctl --help)\n",
                         args[i].c_str());
            return exit_usage;
        }
        step st{s, {}, {}, {}};
        for (++i; i < args.size() && args[i] != "+"; ++i) {
            if (args[i] == "--follow" && s->build == find_subcommand("menu")->build)
                st.follow = true;
            else
                st.args.push_back(args[i]);
        }
        if (i < args.size())
            ++i; // the "+"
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
        if (s->build ? s->build(st.args, st.frame, error) < 0
                     : parse_listen(st.args, st.listen, error) < 0) {
            std::fprintf(stderr, "pandelctl: %s: %s\n", s->name, error.c_str());
            return exit_usage;
        }
        if (!s->build && i < args.size()) {
            std::fprintf(stderr, "pandelctl: listen must be the last command\n");
            return exit_usage;
        }
        if (st.follow && i < args.size()) {
            std::fprintf(stderr, "pandelctl: menu --follow must be the last command\n");
            return exit_usage;
        }
        steps.push_back(std::move(st));
    }

    int fd = client_connect(socket);
    if (fd < 0)
        return no_server(socket);
    int status = 0;
    for (const auto &st : steps) {
        if (!st.command->build) {
            status = listen(fd, st.listen);
            break;
        }
        if (client_send(fd, st.frame) < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            status = exit_no_server;
            break;
        }
        if (st.follow) {
            status = follow_menu(fd, st.frame);
            break;
        }
    }
    ::close(fd);
    return status;
}
