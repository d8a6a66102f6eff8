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

// getopt_long's two tables: -h and --help, --version, then the program's own
// options, each known by its index in line.options plus first_table_id.
struct getopt_tables {
    std::string short_options;
    std::vector<option> long_options;
};

getopt_tables make_tables(const command_line &line) {
    getopt_tables t;
    // "+": stop at the first operand; ":": a missing value comes back as ':'
    // so that the message is ours.
    t.short_options = line.stop_at_operand ? "+:h" : ":h";
    t.long_options.push_back({"help", no_argument, nullptr, help_id});
    t.long_options.push_back({"version", no_argument, nullptr, version_id});
    for (std::size_t i = 0; i < line.options.size(); ++i) {
        const cli_option &o = line.options[i];
        t.long_options.push_back({o.name, o.takes_value ? required_argument : no_argument, nullptr,
                                  first_table_id + static_cast<int>(i)});
        if (o.short_name) {
            t.short_options += o.short_name;
            if (o.takes_value)
                t.short_options += ':';
        }
    }
    t.long_options.push_back({nullptr, 0, nullptr, 0});
    return t;
}

// What getopt_long's '?' or ':' means, with the option as it was written.
std::string mistake(const command_line &line, int c, int argc, char **argv) {
    // argv[optind - 1] is the option unless a value followed in its own word.
    std::string written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == '?') {
        if (optopt && optopt < 256 && optopt != '?')
            written = std::string("-") + static_cast<char>(optopt);
        // "--help=x": getopt_long says '?' for a value given to an option
        // that takes none.
        if (optopt >= help_id)
            return written.substr(0, written.find('=')) + " takes no value";
        return "unknown option " + written;
    }
    if (optopt && optopt < 256)
        written = std::string("-") + static_cast<char>(optopt);
    else if (optopt >= first_table_id)
        written = std::string("--") + line.options[optopt - first_table_id].name;
    return written + " needs a value";
}

// The index in line.options of what getopt_long returned; options.size()
// for none.
std::size_t option_index(const command_line &line, int c) {
    if (c >= first_table_id)
        return static_cast<std::size_t>(c - first_table_id);
    std::size_t option = 0;
    while (option < line.options.size() && line.options[option].short_name != c)
        ++option;
    return option;
}

} // namespace

int parse_command_line(int argc, char **argv, const command_line &line, const cli_handler &handler,
                       int &status) {
    status = 0;
    const getopt_tables tables = make_tables(line);
    opterr = 0;
    optind = 0; // 0 also resets glibc's own state, for a second parse in one process
    for (;;) {
        int index = -1;
        int c = getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(),
                            &index);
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
        if (c == '?' || c == ':') {
            status = bad_option(line, mistake(line, c, argc, argv));
            return -1;
        }
        const std::size_t option = option_index(line, c);
        if (option >= line.options.size()) {
            const std::string written = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            status = bad_option(line, "unknown option " + written);
            return -1;
        }
        int r = handler(option, optarg);
        if (r != 0) {
            status = r;
            return -1;
        }
    }
    if (line.no_operands && optind < argc) {
        status = bad_option(line, std::string("unexpected argument ") + argv[optind]);
        return -1;
    }
    return optind;
}

} // namespace pandel
