#include "platform/command_line.h"

#include <getopt.h>

#include <string>
#include <vector>

namespace pandel {

extern const char pandel_version_text[]; // written by cmake/version.cmake at build time

const char *pandel_version() {
    return pandel_version_text;
}

void print_version(const char *program) {
    std::printf("%s %s\n", program, pandel_version());
}

namespace {

constexpr int help_id = 1000;
constexpr int version_id = 1001;
constexpr int first_table_id = 2000;

int bad_option(const command_line &line, const std::string &message) {
    std::fprintf(stderr, "%s: %s\n\n", line.program, message.c_str());
    line.print_help(stderr);
    return exit_bad_option;
}

} // namespace

int parse_command_line(int argc, char **argv, const command_line &line, const cli_handler &handler,
                       int &status) {
    status = 0;
    // "+": stop at the first operand; ":": a missing value comes back as ':'
    // so that the message is ours.
    std::string short_options = line.stop_at_operand ? "+:h" : ":h";
    std::vector<option> long_options;
    long_options.push_back({"help", no_argument, nullptr, help_id});
    long_options.push_back({"version", no_argument, nullptr, version_id});
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const cli_option &o = line.options[i];
        long_options.push_back({o.name, o.takes_value ? required_argument : no_argument, nullptr,
                                first_table_id + static_cast<int>(i)});
        if (o.short_name) {
            short_options += o.short_name;
            if (o.takes_value)
                short_options += ':';
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 0; // 0 also resets glibc's own state, for a second parse in one process
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), &index);
        if (c == -1)
            break;
        if (c == 'h' || c == help_id) {
            line.print_help(stdout);
            return -1;
        }
        if (c == version_id) {
            print_version(line.program);
            return -1;
        }
        // The option as written, for the messages: argv[optind - 1] is it
        // unless a value followed in its own word.
        std::string written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == '?') {
            if (optopt && optopt < 256 && optopt != '?')
                written = std::string("-") + static_cast<char>(optopt);
            // "--help=x": getopt_long says '?' for a value given to an option
            // that takes none.
            if (optopt >= help_id) {
                status = bad_option(line, written.substr(0, written.find('=')) + " takes no value");
                return -1;
            }
            status = bad_option(line, "unknown option " + written);
            return -1;
        }
        if (c == ':') {
            if (optopt && optopt < 256)
                written = std::string("-") + static_cast<char>(optopt);
            else if (optopt >= first_table_id)
                written = std::string("--") + line.options[optopt - first_table_id].name;
            status = bad_option(line, written + " needs a value");
            return -1;
        }
        std::size_t option = 0;
        if (c >= first_table_id) {
            option = static_cast<std::size_t>(c - first_table_id);
        } else {
            while (option < line.options.size() && line.options[option].short_name != c)
                ++option;
        }
        if (option >= line.options.size()) {
            status = bad_option(line, "unknown option " + written);
            return -1;
        }
        int r = handler(option, optarg);
        if (r != 0) {
            status = r;
            return -1;
        }
    }
    return optind;
}

} // namespace pandel
