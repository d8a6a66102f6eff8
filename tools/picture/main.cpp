// pandel-picture: a PNG into the BMP a window of the panel loads, and a
// panel BMP back into a PNG.
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "tools/picture/picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace pandel::picture;

// Separate from the bad-arguments status, so a calling script can tell a picture that failed from
// a command line that was wrong.
constexpr int exit_failed = 1;

// Takes the stream as a parameter because usage_error prints the same text to stderr, while main
// hands the function to the command-line parser.
void print_help(std::FILE *to) {
    std::fprintf(to, "usage: pandel-picture to-bmp WINDOW IN.png OUT.bmp\n"
                     "       pandel-picture to-png IN.bmp OUT.png\n"
                     "\n"
                     "The panel loads its pictures as uncompressed 24-bit BMPs with a positive\n"
                     "height, yet stored top row first, so an image editor's BMP (bottom row\n"
                     "first) shows upside down. to-bmp makes that form from a PNG of the\n"
                     "window's size; to-png turns such a BMP back into a PNG the right way up.\n"
                     "\n"
                     "WINDOW is one of:\n");
    // These names repeat entries of the windows table in picture.cpp. find_window gives null for
    // any other name and w is used without a test, so renaming a table entry means changing this
    // list as well.
    for (const char *name : {"wallpaper", "title", "startup", "mute", "pending"}) {
        const window_picture *w = find_window(name);
        std::fprintf(to, "  %-10s %3d x %-3d %s, loaded from %s\n", w->name, w->width, w->height,
                     w->what, w->file);
    }
    std::fprintf(to, "\n"
                     "  -h, --help   print this help\n"
                     "  --version    print the version\n"
                     "\n"
                     "exit status: 0 done, 1 a picture could not be read, converted or\n"
                     "written, 2 bad arguments\n");
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "pandel-picture: %s\n\n", message.c_str());
    print_help(stderr);
    return pandel::exit_bad_option;
}

int failed(const std::string &message) {
    std::fprintf(stderr, "pandel-picture: %s\n", message.c_str());
    return exit_failed;
}

// OUT.bmp is opened only after the PNG has been read and converted, so an unreadable or wrongly
// sized picture leaves an existing file as it was.
int to_bmp(const char *window_name, const char *in, const char *out) {
    const window_picture *window = find_window(window_name);
    if (!window)
        return usage_error(std::string("unknown window \"") + window_name + "\" (" +
                           window_names() + ")");
    rgb_image image;
    std::string error;
    if (read_png(in, image, error) < 0)
        return failed(error);
    std::vector<std::uint8_t> bmp;
    // panel_bmp knows no path, so the input name is put in front of its message here; read_png
    // names the file in its own messages.
    if (panel_bmp(image, *window, bmp, error) < 0)
        return failed(std::string(in) + ": " + error);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(bmp.data()),
               static_cast<std::streamsize>(bmp.size()));
    // Closing flushes the last buffered bytes, so a full disk may show only now. The test after it
    // covers open, write and close together, since a failed open also leaves the stream in a
    // failed state.
    file.close();
    if (!file)
        return failed(std::string("cannot write ") + out + ": " + std::strerror(errno));
    std::printf("%s: %s for %s (install as %s)\n", out, window->name, window->what, window->file);
    return 0;
}

int to_png(const char *in, const char *out) {
    std::string bytes, error;
    if (!pandel::read_input_file(in, pandel::picture_file_limit, bytes, error))
        return failed(error);
    std::vector<std::uint8_t> bmp(bytes.begin(), bytes.end());
    rgb_image image;
    if (read_panel_bmp(bmp, image, error) < 0)
        return failed(std::string(in) + ": " + error);
    // A write error names the output path already, so it gets no prefix, unlike the one from
    // read_panel_bmp.
    if (write_png(out, image, error) < 0)
        return failed(error);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const pandel::command_line line{"pandel-picture", print_help, {}, true};
    int status = 0;
    int first = pandel::parse_command_line(
        argc, argv, line, [](std::size_t, const char *) { return 0; }, status);
    // A negative index means the parser has settled the run and status is the exit code; otherwise
    // first is where the operands begin in argv.
    if (first < 0)
        return status;
    // The count includes the command word itself: "to-bmp mute a.png b.bmp" gives 4 and "to-png
    // a.bmp b.png" gives 3.
    const int operands = argc - first;
    if (operands < 1)
        return usage_error("no command given");
    const std::string command = argv[first];
    if (command == "to-bmp") {
        if (operands != 4)
            return usage_error("to-bmp needs WINDOW IN.png OUT.bmp");
        return to_bmp(argv[first + 1], argv[first + 2], argv[first + 3]);
    }
    if (command == "to-png") {
        if (operands != 3)
            return usage_error("to-png needs IN.bmp OUT.png");
        return to_png(argv[first + 1], argv[first + 2]);
    }
    return usage_error("unknown command \"" + command + "\" (to-bmp or to-png)");
}
