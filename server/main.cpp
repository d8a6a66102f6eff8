/*
 * Parses the command line and then either exits with the status the parser left or hands the
 * process to pandel_main, which sets up signals, the socket and the event loop.
 */
#include "platform/command_line.h"
#include "server/pandel.h"

#include <cstdio>

namespace {

void print_help(std::FILE *to) {
    // The text is itself the printf format with no arguments behind it, so a percent sign added
    // here must be doubled. The doubled backslashes print as \n for the reader to type.
    std::fprintf(to, "usage: pandel [-h|--help] [--version]\n"
                     "\n"
                     "The front-panel user-interface server of the phone. It owns the display\n"
                     "(/dev/glcd), the keypad (/dev/kbd) and the backlight, and serves the\n"
                     "phone's programs on the Unix socket /tmp/pandel.0: they send screens,\n"
                     "menus, input fields and icons, and receive key, input and menu-choice\n"
                     "packets. It runs for good and takes no options but these; the service\n"
                     "manager starts it at boot and again when it exits. Its trace and its\n"
                     "errors go to standard output and standard error.\n"
                     "\n"
                     "  -h, --help   print this help and exit\n"
                     "  --version    print the version and exit\n"
                     "\n"
                     "Check a running server with: pandelctl text 'disp\\n<MHello\\n' + listen\n");
}

} // namespace

int main(int argc, char **argv) {
    // Nothing is opened before the command line is understood, so --help
    // and --version work beside a running server.
    const pandel::command_line line{"pandel", print_help, {}, false, true};
    int status = 0;
    int first = pandel::parse_command_line(
        argc, argv, line, [](std::size_t, const char *) { return 0; }, status);
    // Only the sign of first matters: below zero the run ends here with status, before pandel_main
    // ignores SIGPIPE or pandel_init listens.
    if (first < 0)
        return status;
    return pandel::pandel_main(argc, argv);
}
