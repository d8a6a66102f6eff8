// pandel-sim [options]: the panel server on this machine, with a web page.
#include "platform/command_line.h"
#include "sim/sim.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>

// Run from its build tree, the simulator keeps its state beside the
// checkout; installed, in the user's state directory.
#ifndef PANDEL_SIM_BUILD_DIR
#define PANDEL_SIM_BUILD_DIR ""
#endif
#ifndef PANDEL_SIM_CHECKOUT_STATE
#define PANDEL_SIM_CHECKOUT_STATE ""
#endif
#ifndef PANDEL_SIM_ICON_DIR
#define PANDEL_SIM_ICON_DIR ""
#endif

namespace {

// The text is one printf format: %d takes default_port and %zu takes default_flash_size, in that
// order, so a new conversion needs its argument at the matching place, and a literal percent sign
// must be doubled.
void usage(FILE *to) {
    std::fprintf(to,
                 "usage: pandel-sim [options]\n"
                 "\n"
                 "Runs the panel server (the same code as the pandel daemon) on simulated\n"
                 "devices kept in a state directory, and serves a page with the live panel,\n"
                 "its keypad and the device request log.\n"
                 "\n"
                 "  --state DIR        the state directory: registry image dev/syscfg, flash\n"
                 "                     images dev/fla5..7, pictures usr/etc/icon, the service\n"
                 "                     controller's pipe tmp/svcctl. Default:\n"
                 "                     $XDG_STATE_HOME/pandel, else ~/.local/state/pandel;\n"
                 "                     run from its build tree, the checkout's state/\n"
                 "  --socket PATH      the client socket (default /tmp/pandel.0); the control\n"
                 "                     socket of pandelctl sim is PATH.sim\n"
                 "  --port N           the page's port on 127.0.0.1 (default %d; 0: any free)\n"
                 "  --set KEY=VALUE    a setting of the registry record \"syscfg\", written\n"
                 "                     before the start (LCD=1, SIP_LOCAL_PHONE_NUM=100, ...)\n"
                 "  --virtual-clock    time moves only with pandelctl sim advance (or the\n"
                 "                     page's buttons): timers, dimming and holds in no time\n"
                 "  --icons DIR        take the pictures from DIR (default: the build's, or\n"
                 "                     share/pandel/icon beside an installed pandel-sim)\n"
                 "  --flash-size BYTES the size of each flash image when it is created\n"
                 "                     (default %zu)\n"
                 "  --verbose          the server's own output on this terminal instead of\n"
                 "                     STATE/pandel.log\n"
                 "  -h, --help         print this help\n"
                 "  --version          print the version\n"
                 "\n"
                 "A fresh state directory gets LCD=1, SIP_LOCAL_PHONE_NUM=100 and both\n"
                 "counters at 0. The factory reset (key 3 held over ten seconds) erases the\n"
                 "flash images and rewrites the registry as the device does, then asks for\n"
                 "a reboot: the server starts again in a fresh process on the same state.\n",
                 pandel::sim::default_port, pandel::sim::default_flash_size);
}

// Whether the program file self lies inside the tree it was built in.
bool in_build_tree(const std::string &self) {
    const std::string build = PANDEL_SIM_BUILD_DIR;
    // Without a build directory compiled in, no program counts as run from its tree, and the state
    // goes to the user's directories.
    if (build.empty())
        return false;
    std::error_code ec;
    // Both paths are made absolute with links resolved before they are compared, so a program
    // started through a symbolic link still matches its tree. The error_code forms report failure
    // without throwing, and a failure counts as not in the tree.
    auto tree = std::filesystem::weakly_canonical(build, ec);
    if (ec)
        return false;
    auto program = std::filesystem::weakly_canonical(self, ec);
    if (ec)
        return false;
    // Paths are compared component by component, not as text. With the tree /src/build, the
    // program /src/build/sim/pandel-sim uses up every component of the tree and matches;
    // /src/build2/pandel-sim differs at build2 and does not, though its text begins the same. The
    // four-iterator form also stops safely when the program's path is the shorter one.
    auto [end, at] = std::mismatch(tree.begin(), tree.end(), program.begin(), program.end());
    return end == tree.end();
}

// The state directory when none is given: the checkout's state/ for a
// simulator run from its build, else $XDG_STATE_HOME/pandel (an absolute
// path, as the XDG base directories are), else ~/.local/state/pandel.
// Empty: there is no home to put it in.
std::string default_state_dir(const std::string &self) {
    // Both macros must be set: being in the build tree is not enough when no checkout state
    // directory was compiled in.
    if (in_build_tree(self) && *PANDEL_SIM_CHECKOUT_STATE)
        return PANDEL_SIM_CHECKOUT_STATE;
    const char *xdg = std::getenv("XDG_STATE_HOME");
    // An unset or relative value is passed over, not reported, and HOME is tried next under the
    // same test.
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/pandel";
    const char *home = std::getenv("HOME");
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/pandel";
    return "";
}

// Reads a whole text as a number. Base 0 takes C notation: "0x10" is 16 and "010" is 8. An empty
// text or anything left after the digits, as in "80x", gives false, but value has been overwritten
// by then. A number too big for a long comes back as LONG_MAX or LONG_MIN, which the range tests
// of --port and --flash-size then turn down.
bool number(const char *text, long &value) {
    char *end = nullptr;
    value = std::strtol(text, &end, 0);
    return *text && end && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
    pandel::sim::options opt;
    bool state_given = false;
    // Also the mark of "not chosen": the search for installed pictures near the end of main
    // compares icon_dir with this same value.
    opt.icon_dir = PANDEL_SIM_ICON_DIR;
    bool child = false;
    long boot = 1;

    // --child, --boot and --frame-base are the supervisor's, for the server
    // process it starts.
    enum : std::size_t {
        // These are positions in the options table below, which the switch uses to tell the
        // options apart. Both lists must keep the same order: an entry put into only one of them
        // shifts the meaning of those after it.
        o_state,
        o_socket,
        o_port,
        o_set,
        o_virtual_clock,
        o_icons,
        o_flash_size,
        o_verbose,
        o_child,
        o_boot,
        o_frame_base
    };
    // The last field is true for exactly the options whose case in the switch reads value.
    static const pandel::cli_option options[] = {
        {"state", 0, true},      {"socket", 0, true},         {"port", 0, true},
        {"set", 0, true},        {"virtual-clock", 0, false}, {"icons", 0, true},
        {"flash-size", 0, true}, {"verbose", 0, false},       {"child", 0, false},
        {"boot", 0, true},       {"frame-base", 0, true},
    };
    const pandel::command_line line{"pandel-sim", usage, options, false, true};
    int status = 0;
    // The callback only records what it is given; nothing is started or looked up on disk until
    // the whole command line has been accepted. A negative result ends main with the status filled
    // in here.
    int first = pandel::parse_command_line(
        argc, argv, line,
        [&](std::size_t option, const char *value) {
            long n = 0;
            switch (option) {
            case o_state:
                opt.state_dir = value;
                // Kept apart from the directory itself, so that the default is worked out, and can
                // fail for want of a home, only when no --state was given.
                state_given = true;
                break;
            case o_socket:
                opt.socket = value;
                break;
            case o_port:
                // The range is tested while the number is still a long, before the cast to int. 0
                // passes, as it asks for any free port.
                if (!number(value, n) || n < 0 || n > 65535) {
                    std::fprintf(stderr, "pandel-sim: --port needs a port number\n");
                    return 1;
                }
                opt.port = static_cast<int>(n);
                break;
            case o_set: {
                std::string kv = value;
                // The first equals sign splits the text, so a value may hold more of them: "A=b=c"
                // sets A to "b=c", and "A=" sets it to nothing. "=x" has no key and is refused.
                auto eq = kv.find('=');
                if (eq == std::string::npos || eq == 0) {
                    std::fprintf(stderr, "pandel-sim: --set needs KEY=VALUE, not \"%s\"\n",
                                 kv.c_str());
                    return 1;
                }
                // Each --set adds a pair; a repeated key is kept here in the order given.
                opt.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
                break;
            }
            case o_virtual_clock:
                opt.virtual_clock = true;
                break;
            case o_icons:
                opt.icon_dir = value;
                break;
            case o_flash_size:
                // Both ends are allowed, 4096 and 1073741824.
                if (!number(value, n) || n < 4096 || n > (1L << 30)) {
                    std::fprintf(stderr, "pandel-sim: --flash-size needs 4096 .. 1 GiB\n");
                    return 1;
                }
                opt.flash_size = static_cast<std::size_t>(n);
                break;
            case o_verbose:
                opt.verbose = true;
                break;
            case o_child:
                child = true;
                break;
            case o_boot:
                // Without --boot the number stays 1; it is used only on the child's path.
                if (!number(value, boot))
                    return 1;
                break;
            case o_frame_base:
                // A negative number must be stopped before the cast, which would turn -1 into the
                // largest 64-bit value.
                if (!number(value, n) || n < 0)
                    return 1;
                opt.frame_base = static_cast<std::uint64_t>(n);
                break;
            default:
                break;
            }
            return 0;
        },
        status);
    if (first < 0)
        return status;

    char self[4096];
    // readlink does not end the text with a null, so one byte of the buffer is held back for the
    // one written below.
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        std::fprintf(stderr, "pandel-sim: cannot find its own program file\n");
        return 1;
    }
    self[len] = '\0';
    if (!state_given) {
        opt.state_dir = default_state_dir(self);
        if (opt.state_dir.empty()) {
            std::fprintf(stderr, "pandel-sim: neither XDG_STATE_HOME nor HOME is set to an "
                                 "absolute path: give the state directory with --state DIR\n");
            return 2;
        }
    }

    std::error_code ec;
    // Made absolute against the current directory, so the path means the same wherever a later
    // step runs. lexically_normal then folds the dots by text alone: "x/../state/" given in
    // /home/u becomes /home/u/state/, and the loop takes off the last slash. The size test there
    // keeps a bare "/" whole.
    std::filesystem::path state = std::filesystem::absolute(opt.state_dir, ec);
    opt.state_dir = state.lexically_normal().string();
    while (opt.state_dir.size() > 1 && opt.state_dir.back() == '/')
        opt.state_dir.pop_back();

    // The child leaves before the search for pictures and so uses icon_dir as its own command line
    // gave it.
    if (child)
        return pandel::sim::run_server_child(opt, static_cast<int>(boot), 3);

    // An installed simulator has no build tree: its pictures are installed
    // beside it, in ../share/pandel/icon.
    if (opt.icon_dir == PANDEL_SIM_ICON_DIR && !std::filesystem::is_directory(opt.icon_dir, ec)) {
        // The first parent_path drops the program's name and the second its directory:
        // /usr/bin/pandel-sim leads to /usr/share/pandel/icon. When that is no directory either,
        // icon_dir keeps its compiled-in value.
        auto installed =
            std::filesystem::path(self).parent_path().parent_path() / "share" / "pandel" / "icon";
        if (std::filesystem::is_directory(installed, ec))
            opt.icon_dir = installed.string();
    }
    return pandel::sim::run_supervisor(opt, self);
}
