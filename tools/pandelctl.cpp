// pandelctl: drives the panel server from a shell, one subcommand per
// command of the protocol, `listen` for the packets that come back, and
// `sim ...` for the simulator's keypad, clock and snapshots.
#include "client/pandel_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pandel;

// These statuses also serve as the return values of sim_command and run_script, so 0 has to remain
// the value for success. An argument that cannot be used gives 1, as does a script file that
// cannot be opened; a failed expectation or an unmet listen condition gives 3.
constexpr int exit_usage = 1;
constexpr int exit_no_server = 2;
constexpr int exit_failed = 3;

// ---------------------------------------------------------------- helpers

// "\n" "\t" "\\" "\"" "\xHH" in arguments, so that a screen text fits on a
// command line: pandelctl text 'disp\n<MHello\n'.
bool unescape(const std::string &in, std::string &out, std::string &error) {
    // On failure out keeps the part decoded so far and error says what is wrong, so a caller must
    // not use out after false.
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // This test has to come before the ++i below, which would otherwise take the string's
        // terminating zero for the escape letter.
        if (i + 1 >= in.size()) {
            error = "a backslash ends the text; write \\\\ for a backslash";
            return false;
        }
        char e = in[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        case 'x': {
            // Here i stands on the x, so the digits are at i + 1 and i + 2. Both are checked
            // before std::stoi, which would throw on text that is no number. For \x412 the digits
            // 41 give the letter A, i moves on by two, and the 2 that follows is an ordinary
            // character.
            if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
                error = "\\x needs two hexadecimal digits";
                return false;
            }
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + e + " (known: \\n \\t \\\\ \\\" \\xHH)";
            return false;
        }
    }
    return true;
}

// The form a packet has on the wire, with bytes outside printable ASCII as
// \xHH so that every packet prints on one line.
std::string show_bytes(const std::string &bytes) {
    // The result is text that unescape turns back into the same bytes, which is why a backslash is
    // doubled. A packet as listen prints it can therefore be given to expect in a script, in
    // quotes if it holds blanks.
    std::string out;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xe9 is negative: it would count as below 0x20 and
        // print as ffffffe9. As unsigned char it prints as \xe9.
        auto b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// True when the whole text is one number that fits a long. With base 0 the prefix decides, so 0x11
// and 021 both mean 17; base 10 refuses 0x11 because the conversion stops at the x. A sign is
// accepted, and value is written even on failure (12 for "12x"), so callers test the result first
// and the range after it.
bool parse_long(const std::string &text, long &value, int base = 0) {
    // strtol leaves end at the start of an empty text, where *end is already the zero byte, so
    // without this test "" would pass as the number 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtol sets errno when the number is out of range but does not clear it on success, so an
    // older error would make a good number look bad.
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0';
}

// The message is taken from client_error(), so call this directly after the client_connect that
// failed. The path is printed because it may have come from the option, the environment or the
// default.
int no_server(const std::string &path) {
    std::fprintf(stderr,
                 "pandelctl: %s\n"
                 "pandelctl: is pandel or pandel-sim running? The socket is chosen with --socket "
                 "PATH or PANDEL_SOCKET (now %s).\n",
                 client_error(), path.c_str());
    return exit_no_server;
}

// ---------------------------------------------------------------- client subcommands

struct step_args {
    std::vector<std::string> words;
};

using builder = int (*)(const std::vector<std::string> &args, std::string &frame,
                        std::string &error);

// One client command. Both main and sim_command compare the number of arguments with min_args and
// max_args before they call build, and the builders rely on that when they read args[0] unchecked.
// A builder makes the bytes to send and touches no socket; below 0 means failure, with the reason
// in error. details may be null.
struct subcommand {
    const char *name;
    const char *usage;
    const char *summary;
    const char *details;
    int min_args;
    int max_args;
    builder build; // null: listen
};

// Fetches the text argument of a command, with two different rules: "-" takes standard input as it
// is, backslashes included, while a text on the command line goes through unescape. Standard input
// is read to its end, so a single "-" uses it up.
int text_arg(const std::vector<std::string> &args, std::string &text, std::string &error) {
    if (args[0] == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        text = all.str();
        return 0;
    }
    return unescape(args[0], text, error) ? 0 : -1;
}

// The framing function is a template argument because a builder is a plain function pointer and
// cannot carry a value of its own. Each instance, such as build_text<frame_menu>, is a separate
// function with the signature the table needs.
template <int (*frame_fn)(std::string &, std::string_view)>
int build_text(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    // The reason is copied into error at once, before another client call can replace it.
    if (frame_fn(frame, text) < 0) {
        error = client_error();
        return -1;
    }
    return 0;
}

// The same arrangement as build_text, with the kind of input screen as the template argument: four
// table rows share this body and differ in the kind passed to frame_input.
template <input_screen kind>
int build_input(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    if (frame_input(frame, kind, text) < 0) {
        error = client_error();
        return -1;
    }
    return 0;
}

// Passes the result of a framing function through and, when it is negative, fills error from
// client_error(). It lets a builder end in one return statement; on success error is left alone.
int checked(int result, std::string &error) {
    if (result < 0)
        error = client_error();
    return result;
}

int build_method(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    if (args[0] == "alphabet")
        return checked(frame_input_method(frame, input_method::alphabet), error);
    if (args[0] == "dtmf")
        return checked(frame_input_method(frame, input_method::dtmf), error);
    error = "the input method is alphabet or dtmf, not \"" + args[0] + "\"";
    return -1;
}

int build_value(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    return checked(frame_input_value(frame, text), error);
}

// The range is tested while n is still a long, so the cast to int below cannot change the number.
// Base 10 means that 0x10 is refused, not read as 16.
int build_take_input(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long n = 0;
    if (!parse_long(args[0], n, 10) || n < 1 || n > 59) {
        error = "take-input needs a count from 1 to 59, not \"" + args[0] + "\"";
        return -1;
    }
    return checked(frame_take_input(frame, static_cast<int>(n)), error);
}

int build_give_input(const std::vector<std::string> &, std::string &frame, std::string &error) {
    return checked(frame_give_input(frame), error);
}

// There is no range test here: a negative number such as -2 passes parse_long and goes on to
// frame_scroll as it is.
int build_scroll(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long n = 0;
    if (!parse_long(args[0], n, 10)) {
        error = "scroll needs a number of lines, not \"" + args[0] + "\"";
        return -1;
    }
    return checked(frame_scroll(frame, n), error);
}

// Sets value to 1 or 0 for the status icon commands. The words are compared exactly, so "On" is
// refused, and on failure value keeps what the caller put there.
int on_off(const std::string &word, int &value, std::string &error) {
    if (word == "on" || word == "1") {
        value = 1;
        return 0;
    }
    if (word == "off" || word == "0") {
        value = 0;
        return 0;
    }
    error = "expected on or off, not \"" + word + "\"";
    return -1;
}

int build_mute(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    int value = 0;
    if (on_off(args[0], value, error) < 0)
        return -1;
    return checked(frame_status_icon(frame, status_icon::mute, value), error);
}

int build_pending(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    int value = 0;
    if (on_off(args[0], value, error) < 0)
        return -1;
    return checked(frame_status_icon(frame, status_icon::pending_call, value), error);
}

// The word off becomes level -1 in the frame. A typed -1 is refused by the range test, so the word
// is the one way to get that level from here; numbers from 0 to 127 go through unchanged.
int build_volume(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long level = 0;
    if (args[0] == "off") {
        level = -1;
    } else if (!parse_long(args[0], level, 10) || level < 0 || level > 127) {
        error = "volume is a level from 0 to 127 (5 bars: 5 and above fill them all) or off, "
                "not \"" +
                args[0] + "\"";
        return -1;
    }
    return checked(frame_status_icon(frame, status_icon::volume, static_cast<int>(level)), error);
}

int build_wallpaper(const std::vector<std::string> &, std::string &frame, std::string &error) {
    return checked(frame_wallpaper(frame), error);
}

int build_display(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    const std::string &w = args[0];
    if (w == "lock")
        return checked(frame_display_power(frame, display_power::lock), error);
    if (w == "unlock")
        return checked(frame_display_power(frame, display_power::unlock), error);
    if (w == "on")
        return checked(frame_display_power(frame, display_power::on), error);
    if (w == "off")
        return checked(frame_display_power(frame, display_power::off), error);
    error = "display takes lock, unlock, on or off, not \"" + w + "\"";
    return -1;
}

// The command byte is taken as typed, without escapes: \x42 is four characters long and is
// refused, B is accepted. A missing payload gives a frame with an empty one.
int build_send(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    if (args[0].size() != 1) {
        error = "send needs one command byte, not \"" + args[0] + "\"";
        return -1;
    }
    std::string payload;
    // text_arg looks at the first element of its list, so the payload is wrapped in a list of its
    // own. It then follows the same rules as a screen text, "-" included.
    if (args.size() > 1 && text_arg({args[1]}, payload, error) < 0)
        return -1;
    return checked(build_frame(frame, args[0][0], payload), error);
}

// Shared by the six rows that take a SCREEN. The doubled backslashes of the source print as single
// ones, so the user sees the escapes as they are to be typed.
const char screen_help[] =
    "SCREEN is a screen text: the section keyword disp (and notify), each\n"
    "followed by a line end, then lines with a two-character prefix (<L, <M\n"
    "or <S) and, in input screens, the marker <iN naming the disp line that\n"
    "shows the input. In arguments \\n is a line end, \\\\ a backslash and\n"
    "\\xHH any byte; - reads the text unchanged from standard input.\n"
    "Example: 'disp\\n<MEnter number\\n<i1\\n'\n";

// The one list of client commands: the command line, scripts and both help texts work from it, so
// a new row appears in all of them. print_help lists the rows in this order and pads names to 18
// columns. The limit of 6 for listen is its three options with a value each, and its null builder
// keeps it out of scripts.
const subcommand subcommands[] = {
    {"text", "SCREEN", "show a text screen (command T)", screen_help, 1, 1, build_text<frame_text>},
    {"full-text", "SCREEN", "show a full-screen text without the title bar (command w)",
     screen_help, 1, 1, build_text<frame_full_text>},
    {"menu", "MENU", "show a menu (command M); 'C' packets report the choice",
     "MENU is lines separated by \\n; the first is the heading, the selection starts\n"
     "on the second. Prefixes: <Z left-aligned, <R reversed, <F framed.\n"
     "Example: 'Menu\\nCall log\\nContacts\\n<RSettings'\n",
     1, 1, build_text<frame_menu>},
    {"input", "SCREEN", "show an input screen for digits (command i)", screen_help, 1, 1,
     build_input<input_screen::plain>},
    {"masked-input", "SCREEN", "show an input screen that shows X for each character (p)",
     screen_help, 1, 1, build_input<input_screen::masked>},
    {"full-input", "SCREEN", "show a full-screen input screen (command I)", screen_help, 1, 1,
     build_input<input_screen::full>},
    {"full-masked-input", "SCREEN", "show a full-screen masked input screen (command P)",
     screen_help, 1, 1, build_input<input_screen::full_masked>},
    {"method", "alphabet|dtmf", "choose multi-tap letters or digits (command S)",
     "Every input screen starts with digits (dtmf); send method alphabet after it,\n"
     "in the same run: pandelctl input 'disp\\n<MName\\n<i1\\n' + method alphabet + listen\n",
     1, 1, build_method},
    {"value", "TEXT", "set the input's value and show it (command m)",
     "TEXT replaces the input of this connection (at most 187 characters).\n", 1, 1, build_value},
    {"take-input", "N", "make the last N (1..59) characters of the screen text the input (L)",
     nullptr, 1, 1, build_take_input},
    {"give-input", "", "end the input: the server answers with an 'I' packet (command G)", nullptr,
     0, 0, build_give_input},
    {"scroll", "N", "move the menu selection down N lines and redraw (command t)", nullptr, 1, 1,
     build_scroll},
    {"mute", "on|off", "show or clear the mute icon (command B, 2)", nullptr, 1, 1, build_mute},
    {"volume", "LEVEL|off", "draw the volume bar at LEVEL (0..5 bars) or stop drawing it (B, 3)",
     nullptr, 1, 1, build_volume},
    {"pending", "on|off", "show or clear the pending-call icon (command B, 4)", nullptr, 1, 1,
     build_pending},
    {"wallpaper", "", "draw the wallpaper and the title bar (command W)",
     "They reach the display with the next frame write (a redraw or an icon command).\n", 0, 0,
     build_wallpaper},
    {"display", "lock|unlock|on|off", "display power (command o)",
     "lock: the idle display only dims; unlock: it dims and switches off again;\n"
     "on: full brightness now; off: dark now (the next key wakes it).\n",
     1, 1, build_display},
    {"send", "CMD [PAYLOAD]", "send any frame: one command byte and a payload",
     "PAYLOAD takes the escapes \\n, \\\\ and \\xHH. Example: pandelctl send B '\\x03\\x02'\n", 1,
     2, build_send},
    {"listen", "[--until TYPES] [--count N] [--timeout MS]",
     "print the packets that arrive, one a line (K00011)",
     "Keeps the connection, and with it the screen, until the server closes it,\n"
     "Ctrl-C, or: --until TYPES stops after the first packet of one of the types\n"
     "(for example --until IC), --count N after N packets, --timeout MS after MS\n"
     "milliseconds (exit status 3 if --until or --count was not met by then).\n",
     0, 6, nullptr},
};

// Returns a pointer into the static table, which stays valid for the whole run, or null for an
// unknown name. listen is found as well, so a caller that needs a builder has to test build too;
// sim is not in the table.
const subcommand *find_subcommand(const std::string &name) {
    for (const auto &s : subcommands)
        if (name == s.name)
            return &s;
    return nullptr;
}

void print_subcommand_help(const subcommand &s) {
    // The full stop after the summary is added here, so a summary in the table goes without one.
    // The details bring their own line ends.
    std::printf("usage: pandelctl [--socket PATH] %s %s\n\n%s.\n", s.name, s.usage, s.summary);
    if (s.details)
        std::printf("\n%s", s.details);
}

// This text is kept by hand: the command names in it are matched in sim_command, except run, which
// sim_main handles. A command added there has to be described here too.
const char sim_help[] =
    "usage: pandelctl [--socket PATH] sim COMMAND [ARGS]\n"
    "\n"
    "Drives pandel-sim through its control socket (the client socket's path\n"
    "followed by .sim, e.g. /tmp/pandel.0.sim).\n"
    "\n"
    "  wait [SECONDS]        wait until the simulator answers (default 10 s)\n"
    "  press CODE            the key byte CODE (decimal or 0x..) goes to /dev/kbd\n"
    "  release CODE          CODE | 0x80\n"
    "  key CODE              press, then release\n"
    "  hold CODE MS          press, MS milliseconds, release (on the virtual clock\n"
    "                        the clock is advanced, so a ten-second hold is instant)\n"
    "  advance MS            move the virtual clock on (pandel-sim --virtual-clock);\n"
    "                        every timer due on the way fires at its own time\n"
    "  time                  print the server's clock in milliseconds\n"
    "  state                 print the display state: power, dot current, backlight\n"
    "  snapshot FILE [SCALE] the panel as a PNG (SCALE 1..16, default 1)\n"
    "  run FILE|-            run a script of these commands (below)\n"
    "\n"
    "Each command answers once the server has handled it and written out every\n"
    "packet it produced, so that what follows sees its effect.\n"
    "\n"
    "Key codes: digits 1 2 3 = 83 82 81, 4 5 6 = 67 66 65, 7 8 9 = 51 50 49,\n"
    "* 0 # = 35 34 33; function 115, delete 18, OK 17, back 1, call 2, hold 3,\n"
    "vol 19, up 97, down 98, left 114, right 113. Key 3 held for more than ten\n"
    "seconds starts the factory reset.\n"
    "\n"
    "A script has one command a line; # starts a comment. Besides the commands\n"
    "above it knows every client subcommand (text, input, menu, method, ...;\n"
    "arguments in double quotes take the escapes \\n and \\xHH), sent over the\n"
    "script's own client connection, which opens at the first of them, and:\n"
    "  expect PACKET         the next packet on that connection is PACKET, e.g.\n"
    "                        K00011, I0003123, C00012 (waits up to 2 s)\n"
    "  expect-none           no packet is waiting\n"
    "  expect-display on|dimmed|off    the panel's power as the server left it\n"
    "  expect-backlight on|off\n"
    "  connect               open that connection now; keys reach the key map\n"
    "                        (and the factory reset) only while a client is there\n"
    "  wait-reboot           wait until the simulator has restarted the server\n"
    "A failed expectation stops the script with exit status 3.\n"
    "\n"
    "Example (a 1000 ms multi-tap commit in no time):\n"
    "  pandel-sim --virtual-clock --state /tmp/s --socket /tmp/s.sock --port 0 &\n"
    "  pandelctl --socket /tmp/s.sock sim wait\n"
    "  pandelctl --socket /tmp/s.sock sim run - <<'EOF'\n"
    "  input \"disp\\n<MName\\n<i1\\n\"\n"
    "  method alphabet\n"
    "  key 82\n"
    "  expect K00012\n"
    "  key 82\n"
    "  expect K00012\n"
    "  advance 1000\n"
    "  press 17\n"
    "  expect I0001a\n"
    "  release 17\n"
    "  expect K0001A\n"
    "  EOF\n";

void print_help() {
    std::printf("usage: pandelctl [--socket PATH] COMMAND [ARGS] [+ COMMAND [ARGS]]...\n"
                "       pandelctl [--socket PATH] sim COMMAND [ARGS]\n"
                "       pandelctl COMMAND --help\n"
                "\n"
                "Sends commands to the panel server over one connection. Commands joined\n"
                "with + go out in order on that connection, which matters: a connection's\n"
                "input method, input and screen are its own. The connection ends when\n"
                "pandelctl ends, and the screen of the next older client comes back; end\n"
                "with + listen to keep it and see the key, input and choice packets.\n"
                "\n"
                "  --socket PATH   the server's socket (else $PANDEL_SOCKET, else /tmp/pandel.0)\n"
                "\n"
                "Commands:\n");
    for (const auto &s : subcommands)
        std::printf("  %-18s %s\n", s.name, s.summary);
    // sim has no row in the table, because main hands it to sim_main before any lookup, so its
    // line is printed separately.
    std::printf("  %-18s %s\n", "sim",
                "drive the simulator: keys, virtual clock, snapshots, "
                "scripts (sim --help)");
    std::printf("\nExamples:\n"
                "  pandelctl text 'disp\\n<MHello\\n'\n"
                "  pandelctl input 'disp\\n<MDial\\n<i1\\n' + listen --until I\n"
                "  pandelctl menu 'Menu\\nCall log\\nContacts' + listen --until C\n"
                "  pandelctl volume 3 + mute on\n"
                "\nThe server is not there: exit status 2. A bad argument: 1.\n");
}

// ---------------------------------------------------------------- listen

volatile std::sig_atomic_t interrupted = 0;

// Setting a sig_atomic_t flag is about all a signal handler may safely do. The loop in listen
// tests the flag between reads, each of which it asks to wait 200 ms at most.
void on_interrupt(int) {
    interrupted = 1;
}

// The initial values mean that an option was not given. They cannot be confused with given
// numbers, since parse_listen refuses a count below 1 and a negative timeout; a timeout of 0 is a
// real value.
struct listen_options {
    std::string until;
    long count = -1;
    long timeout_ms = -1;
};

int parse_listen(const std::vector<std::string> &args, listen_options &opt, std::string &error) {
    // The words are read in pairs, an option and its value. When an option is repeated the last
    // value stands, and an option without a value is reported before its name is looked at.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (i + 1 >= args.size()) {
            error = "listen: " + a + " needs a value";
            return -1;
        }
        const std::string &v = args[++i];
        if (a == "--until") {
            opt.until = v;
        } else if (a == "--count") {
            if (!parse_long(v, opt.count, 10) || opt.count < 1) {
                error = "listen: --count needs a number above 0";
                return -1;
            }
        } else if (a == "--timeout") {
            if (!parse_long(v, opt.timeout_ms, 10) || opt.timeout_ms < 0) {
                error = "listen: --timeout needs milliseconds";
                return -1;
            }
        } else {
            error = "listen: unknown option " + a;
            return -1;
        }
    }
    return 0;
}

// Prints packets until a condition is met, the time is up, the server closes or a signal arrives,
// and returns the exit status. The caller keeps ownership of fd and closes it.
int listen(int fd, const listen_options &opt) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    packet_reader reader;
    long seen = 0;
    auto start = std::chrono::steady_clock::now();
    while (!interrupted) {
        // Waiting in slices of at most 200 ms lets the loop notice a signal soon. Near the end of
        // a timeout the slice shrinks: with 500 ms allowed and 450 spent, it is 50. A timeout of 0
        // leaves the loop before anything is read.
        int wait = 200;
        if (opt.timeout_ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            if (spent >= opt.timeout_ms)
                break;
            wait = static_cast<int>(std::min<long>(200, opt.timeout_ms - spent));
        }
        packet p;
        int r = client_read_packet(fd, reader, p, wait);
        if (r < 0) {
            // A malformed stream is a failure whatever was asked for. A closed connection is a
            // normal end for an open-ended listen, but a failure when --until or --count was still
            // waiting for something.
            if (reader.failed) {
                std::fprintf(stderr, "pandelctl: malformed packet stream: %s\n", client_error());
                return exit_failed;
            }
            // The server closed the connection: the end of what there is to hear.
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            return (opt.until.empty() && opt.count < 0) ? 0 : exit_failed;
        }
        if (r == 0)
            continue;
        std::printf("%s\n", show_bytes(packet_bytes(p)).c_str());
        // Standard output is buffered in blocks when it goes to a pipe or a file, so without the
        // flush a program reading along would get the packets late.
        std::fflush(stdout);
        ++seen;
        // The test follows the printing, so the packet that ends the listening is shown too.
        if (!opt.until.empty() && opt.until.find(p.type) != std::string::npos)
            return 0;
        if (opt.count > 0 && seen >= opt.count)
            return 0;
    }
    // The loop is left by a signal or by the timeout. A signal counts as a normal end even if
    // --until or --count was not met, so it has to be tested first; after it timeout_ms is known
    // to be a given value, fit to print.
    if (interrupted)
        return 0;
    if (!opt.until.empty() || opt.count > 0) {
        std::fprintf(stderr, "pandelctl: listen timed out after %ld ms\n", opt.timeout_ms);
        return exit_failed;
    }
    return 0;
}

// ---------------------------------------------------------------- sim control

// One connection to the simulator's control socket. The server greets
// with "pandel-sim boot=N clock=virtual|real time=MS"; every command gets
// one line, "ok ..." or "error ...".
struct control_link {
    std::string path;
    int fd = -1;
    // Bytes received but not yet used. One recv can bring several lines, or an answer line with
    // the start of a picture behind it, so both control_read_line and control_read_bytes take from
    // here before they wait for more.
    std::string buffer;
    // The number from the last greeting, or -1 before the first. drop() leaves it alone on
    // purpose: wait-reboot compares it with the next greeting after the connection has gone.
    long boot = -1;
    std::string clock;

    // The link owns fd. A copy would close the same descriptor a second time, so links are passed
    // by reference.
    ~control_link() { drop(); }
    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        buffer.clear();
    }
};

// A line from the control socket; false when it closed or timed out.
bool control_read_line(control_link &link, std::string &line, int timeout_ms) {
    // The deadline is set once for the whole line, so a line that arrives in pieces cannot stretch
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The buffer is searched before the time is checked, so a line that has already arrived is
        // returned without a poll, even when the deadline has passed.
        auto nl = link.buffer.find('\n');
        if (nl != std::string::npos) {
            line = link.buffer.substr(0, nl);
            link.buffer.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        pollfd p{link.fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A signal during poll is not a timeout: the loop starts again and works out the time that
        // is left.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        ssize_t got = ::recv(link.fd, buf, sizeof buf, 0);
        if (got <= 0)
            return false;
        link.buffer.append(buf, static_cast<std::size_t>(got));
    }
}

// Takes exactly n bytes, which may include line ends, and leaves what follows in the buffer for
// the next answer. On failure the bytes received so far stay there, so the caller has to drop the
// link before it is used for lines again.
bool control_read_bytes(control_link &link, std::string &bytes, std::size_t n, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (link.buffer.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{link.fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        ssize_t got = ::recv(link.fd, buf, sizeof buf, 0);
        if (got <= 0)
            return false;
        link.buffer.append(buf, static_cast<std::size_t>(got));
    }
    bytes = link.buffer.substr(0, n);
    link.buffer.erase(0, n);
    return true;
}

// Reads the number after "key=" in an answer, or gives -1 when the field is absent. In "pandel-sim
// boot=3 clock=real" the key boot is found at 11, the number starts at 11 + 4 + 1 = 16, and strtol
// stops at the blank. The first match counts, so a key must not be the tail of an earlier field's
// name.
long field_of(const std::string &line, const std::string &key) {
    auto pos = line.find(key + "=");
    if (pos == std::string::npos)
        return -1;
    return std::strtol(line.c_str() + pos + key.size() + 1, nullptr, 10);
}

bool control_connect(control_link &link, std::string &error) {
    // An earlier connection goes first, together with its buffered bytes, which would otherwise be
    // read as the new greeting.
    link.drop();
    link.fd = client_connect(link.path);
    if (link.fd < 0) {
        error = client_error();
        return false;
    }
    std::string greeting;
    // rfind with position 0 tests the start of the line only. When the greeting is late or
    // different the link is dropped, so that fd below 0 tells later calls there is no connection.
    if (!control_read_line(link, greeting, 5000) || greeting.rfind("pandel-sim ", 0) != 0) {
        error = "no greeting from the simulator on " + link.path;
        link.drop();
        return false;
    }
    link.boot = field_of(greeting, "boot");
    auto c = greeting.find("clock=");
    // Cuts out the word after "clock=", which is 6 characters long. In "pandel-sim boot=3
    // clock=virtual time=0" c is 18 and the next blank is at 31, so 31 - 18 - 6 = 7 characters are
    // taken from 24. Without a blank the length becomes huge, and substr stops at the end of the
    // line.
    link.clock =
        c == std::string::npos ? "" : greeting.substr(c + 6, greeting.find(' ', c) - c - 6);
    return true;
}

// Tries to connect about every 50 ms until a greeting brings a boot number above newer_than, and
// then leaves the link open. With -1 any numbered boot will do. The deadline is tested after an
// attempt, so 0 seconds still means one try, and an attempt under way may run past it.
bool control_wait(control_link &link, double seconds, long newer_than, std::string &error) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        if (control_connect(link, error) && link.boot > newer_than)
            return true;
        // The greeting came from a boot that is not new enough, so that connection is of no use;
        // the next attempt makes its own.
        if (link.fd >= 0)
            link.drop();
        if (std::chrono::steady_clock::now() >= deadline) {
            // When a newer boot was wanted, this text replaces the last connection error. For a
            // plain wait that error stays, as it tells why nothing answered.
            if (newer_than >= 0)
                error = "the simulator did not come back after boot " + std::to_string(newer_than);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Sends one command line; reply holds the answer after "ok ". A connection
// that ends before the answer is a reboot under way: the command counts as
// done, and lost is set.
int control_call(control_link &link, const std::string &command, std::string &reply,
                 std::string &error, bool *lost = nullptr) {
    if (lost)
        *lost = false;
    // The connection is made at the first command that needs it, so callers need no connect step.
    // A failure here is an error even when lost is given, because the command was not sent.
    if (link.fd < 0 && !control_connect(link, error))
        return -1;
    std::string line = command + "\n";
    // A failed send, a closed connection and 30 seconds without an answer are treated alike. The
    // link is dropped in each case, since an answer that came late would be taken for the answer
    // to the next command.
    if (client_send(link.fd, line) < 0 || !control_read_line(link, reply, 30000)) {
        link.drop();
        if (lost) {
            *lost = true;
            reply.clear();
            return 0;
        }
        error = "the simulator closed the control connection";
        return -1;
    }
    if (reply.rfind("ok", 0) == 0) {
        // Removes "ok" and the blank after it: "ok time=1500" leaves "time=1500", and a bare "ok"
        // leaves an empty reply.
        reply = reply.size() > 3 ? reply.substr(3) : "";
        return 0;
    }
    error = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
    return -1;
}

bool parse_code(const std::string &text, long &code, std::string &error) {
    // The limit is 127 because a release is sent as CODE | 0x80: code 17 (0x11) is released as 145
    // (0x91), so the top bit must be free. Base 0 accepts the 0x form.
    if (!parse_long(text, code, 0) || code < 0 || code > 127) {
        error = "a key code is a number from 0 to 127 (decimal or 0x..), not \"" + text + "\"";
        return false;
    }
    return true;
}

// A script's client connection, opened when it first sends or expects.
struct script_client {
    std::string path;
    int fd = -1;
    packet_reader reader;

    ~script_client() {
        if (fd >= 0)
            ::close(fd);
    }
    bool ensure(std::string &error) {
        if (fd >= 0)
            return true;
        // The reader may still hold part of a packet from a connection that wait-reboot closed. A
        // fresh one keeps those bytes out of the new stream.
        reader = packet_reader{};
        fd = client_connect(path);
        if (fd < 0) {
            error = client_error();
            return false;
        }
        return true;
    }
};

// Splits a script line into words: blanks separate, "..." keeps blanks and
// takes the escapes, '...' keeps everything as written.
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &error) {
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        // A # begins a comment where a word could start; inside a word, as in a#b, it is an
        // ordinary character.
        if (i >= line.size() || line[i] == '#')
            break;
        std::string word;
        // A word runs to the next blank outside quotes and may mix quoted and plain parts: a"b c"d
        // is the single word ab cd. An empty pair of quotes gives an empty word, which still
        // counts as an argument.
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            char q = line[i];
            if (q == '"' || q == '\'') {
                auto end = line.find(q, i + 1);
                while (q == '"' && end != std::string::npos && line[end - 1] == '\\') {
                    // An escaped quote: count the backslashes before it.
                    std::size_t b = end;
                    // Counts the backslashes in front of the quote, going back no further than the
                    // opening one. An even number are escaped backslashes, so the quote closes the
                    // text, as in "a\\"; an odd number means the quote itself is escaped, as in
                    // "a\"b", and the search goes on.
                    while (b > i + 1 && line[b - 1] == '\\')
                        --b;
                    if ((end - b) % 2 == 0)
                        break;
                    end = line.find(q, end + 1);
                }
                if (end == std::string::npos) {
                    error = std::string("unterminated ") + q + " quote";
                    return false;
                }
                std::string inner = line.substr(i + 1, end - i - 1);
                if (q == '"') {
                    // Escapes are undone by the subcommand, as on the command line;
                    // only \" must lose its backslash here.
                    std::string raw;
                    for (std::size_t k = 0; k < inner.size(); ++k) {
                        if (inner[k] == '\\' && k + 1 < inner.size() && inner[k + 1] == '"') {
                            // Both characters are copied and stepped over together; unescape later
                            // turns the pair into a plain quote.
                            raw += "\\\"";
                            ++k;
                        } else {
                            raw += inner[k];
                        }
                    }
                    word += raw;
                } else {
                    // Taken literally: protect backslashes from the later unescape.
                    for (char c : inner) {
                        // Doubling cancels out in unescape: '\n' in single quotes becomes \\n here
                        // and ends up as a backslash and an n, not as a line end.
                        if (c == '\\')
                            word += "\\\\";
                        else
                            word += c;
                    }
                }
                i = end + 1;
            } else {
                word += q;
                ++i;
            }
        }
        words.push_back(word);
    }
    return true;
}

// The two connections of a sim run, each opened when first needed. They last as long as this
// object, which is what lets the lines of a script share one client connection and its input
// state.
struct sim_context {
    control_link control;
    script_client client;
};

// One sim command; for scripts also the client subcommands and the
// expectations. Returns 0, exit_failed for a failed expectation, or
// another exit status.
int sim_command(sim_context &ctx, const std::vector<std::string> &w, bool in_script,
                std::string &error) {
    // w must hold at least the command name; sim_main and run_script both deal with an empty list
    // before they call this.
    const std::string &cmd = w[0];
    std::string reply;
    // Checks for exactly n operands after the command name and writes the usage text into error
    // otherwise.
    auto need = [&](std::size_t n, const char *usage) {
        if (w.size() != n + 1) {
            error = cmd + ": usage: " + cmd + (usage[0] ? " " : "") + usage;
            return false;
        }
        return true;
    };
    if (cmd == "wait") {
        if (w.size() > 2) {
            error = "wait: usage: wait [SECONDS]";
            return exit_usage;
        }
        double seconds = w.size() == 2 ? std::atof(w[1].c_str()) : 10;
        if (!control_wait(ctx.control, seconds, -1, error))
            return exit_no_server;
        return 0;
    }
    if (cmd == "wait-reboot") {
        if (!need(0, ""))
            return exit_usage;
        // If an earlier command already lost the connection to the reboot, boot still holds the
        // old number, so a server that is back by now is recognised as new. A link that has had no
        // greeting yet has to connect first to learn which boot is the current one.
        long old_boot = ctx.control.boot;
        if (ctx.control.fd < 0 && old_boot < 0) {
            if (!control_connect(ctx.control, error))
                return exit_no_server;
            old_boot = ctx.control.boot;
        }
        ctx.control.drop();
        // The client connection belongs to the server that is going away. With fd back at -1, the
        // next script line that needs a client opens a new one.
        if (ctx.client.fd >= 0) {
            ::close(ctx.client.fd);
            ctx.client.fd = -1;
        }
        if (!control_wait(ctx.control, 30, old_boot, error))
            return exit_failed;
        return 0;
    }
    if (cmd == "press" || cmd == "release" || cmd == "key") {
        long code = 0;
        if (!need(1, "CODE") || !parse_code(w[1], code, error))
            return exit_usage;
        // A key can set off a restart, so a connection that ends before the answer is accepted
        // here as success.
        bool lost = false;
        // An "error" answer leaves the link open and counts as a failed command. A closed link
        // whose error text speaks of connecting is reported as no server.
        if (control_call(ctx.control, cmd + " " + std::to_string(code), reply, error, &lost) < 0)
            return ctx.control.fd < 0 && error.find("connect") != std::string::npos ? exit_no_server
                                                                                    : exit_failed;
        return 0;
    }
    if (cmd == "hold") {
        long code = 0, ms = 0;
        if (!need(2, "CODE MS") || !parse_code(w[1], code, error))
            return exit_usage;
        if (!parse_long(w[2], ms, 10) || ms < 0) {
            error = "hold: MS is a number of milliseconds";
            return exit_usage;
        }
        // lost is passed for the release alone: a connection that ends during the press or the
        // advance makes hold fail.
        bool lost = false;
        if (control_call(ctx.control, "press " + std::to_string(code), reply, error) < 0)
            return exit_failed;
        // The press has to come first for this test too, since it makes the connection whose
        // greeting fills in clock. On a virtual clock, hold 81 10500 sends press 81, advance 10500
        // and release 81 with no real waiting; on another clock this program sleeps for that time.
        if (ctx.control.clock == "virtual") {
            if (control_call(ctx.control, "advance " + std::to_string(ms), reply, error) < 0)
                return exit_failed;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        if (control_call(ctx.control, "release " + std::to_string(code), reply, error, &lost) < 0)
            return exit_failed;
        return 0;
    }
    if (cmd == "advance") {
        long ms = 0;
        if (!need(1, "MS"))
            return exit_usage;
        if (!parse_long(w[1], ms, 10) || ms < 0) {
            error = "advance: MS is a number of milliseconds";
            return exit_usage;
        }
        if (control_call(ctx.control, "advance " + std::to_string(ms), reply, error) < 0)
            return exit_failed;
        return 0;
    }
    if (cmd == "time" || cmd == "state") {
        if (!need(0, ""))
            return exit_usage;
        if (control_call(ctx.control, cmd, reply, error) < 0)
            return exit_failed;
        if (cmd == "time")
            std::printf("%ld\n", field_of(reply, "time"));
        else
            std::printf("%s\n", reply.c_str());
        std::fflush(stdout);
        return 0;
    }
    if (cmd == "snapshot") {
        if (w.size() < 2 || w.size() > 3) {
            error = "snapshot: usage: snapshot FILE [SCALE]";
            return exit_usage;
        }
        long scale = 1;
        if (w.size() == 3 && (!parse_long(w[2], scale, 10) || scale < 1 || scale > 16)) {
            error = "snapshot: SCALE is 1..16";
            return exit_usage;
        }
        if (control_call(ctx.control, "snapshot " + std::to_string(scale), reply, error) < 0)
            return exit_failed;
        // The answer line gives the size of the picture as png=N, and the N raw bytes follow on
        // the same connection.
        long size = field_of(reply, "png");
        std::string png;
        // A missing field reads as -1 and is caught with the size test. The link is dropped
        // because the rest of a late picture would be read as answers to later commands.
        if (size <= 0 ||
            !control_read_bytes(ctx.control, png, static_cast<std::size_t>(size), 10000)) {
            error = "snapshot: the picture did not arrive";
            ctx.control.drop();
            return exit_failed;
        }
        // The file is opened after the whole picture has arrived, so a failed transfer does not
        // empty a file that was there before.
        std::ofstream out(w[1], std::ios::binary);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        // A failed open leaves the stream in its failed state, so this test after the write
        // reports that as well.
        if (!out) {
            error = "snapshot: cannot write " + w[1] + ": " + std::strerror(errno);
            return exit_failed;
        }
        return 0;
    }
    // What follows is for scripts, where the client connection lasts from one line to the next.
    if (!in_script) {
        error = "unknown sim command \"" + cmd + "\" (pandelctl sim --help)";
        return exit_usage;
    }
    if (cmd == "expect-display" || cmd == "expect-backlight") {
        if (!need(1, cmd == "expect-display" ? "on|dimmed|off" : "on|off"))
            return exit_usage;
        if (control_call(ctx.control, "state", reply, error) < 0)
            return exit_failed;
        std::string now;
        if (cmd == "expect-display") {
            bool dimmed = reply.find("dot=17,17,17") != std::string::npos;
            // Power is looked at before the dot current, so a panel that is off reads as off
            // whatever its dot value. A panel that is on counts as dimmed when the answer holds
            // the dot setting searched for above.
            now = field_of(reply, "on") == 0 ? "off" : dimmed ? "dimmed" : "on";
        } else {
            now = field_of(reply, "backlight") > 0 ? "on" : "off";
        }
        if (now != w[1]) {
            // substr(7) removes "expect-" and leaves display or backlight for the message.
            error = "expected the " + cmd.substr(7) + " " + w[1] + ", it is " + now + " (" + reply +
                    ")";
            return exit_failed;
        }
        return 0;
    }
    if (cmd == "connect") {
        if (!need(0, ""))
            return exit_usage;
        return ctx.client.ensure(error) ? 0 : exit_no_server;
    }
    if (cmd == "expect" || cmd == "expect-none") {
        if (cmd == "expect" && !need(1, "PACKET"))
            return exit_usage;
        if (cmd == "expect-none" && !need(0, ""))
            return exit_usage;
        if (!ctx.client.ensure(error))
            return exit_no_server;
        std::string want;
        // The expected packet is written in the form listen prints, so its escapes are undone
        // before it is compared with the raw bytes.
        if (cmd == "expect" && !unescape(w[1], want, error))
            return exit_usage;
        packet p;
        // expect gives the packet 2 seconds to arrive; expect-none does not wait and judges by
        // what is already there. Each read takes one packet off the connection, so expectations
        // have to follow the order in which the packets were sent.
        int r = client_read_packet(ctx.client.fd, ctx.client.reader, p, cmd == "expect" ? 2000 : 0);
        if (cmd == "expect-none") {
            if (r == 0)
                return 0;
            error = r > 0 ? "expected no packet, got " + show_bytes(packet_bytes(p))
                          : std::string(client_error());
            return exit_failed;
        }
        if (r == 0) {
            error = "expected " + show_bytes(want) + ", got nothing within 2 s";
            return exit_failed;
        }
        if (r < 0) {
            error = "expected " + show_bytes(want) + ": " + client_error();
            return exit_failed;
        }
        if (packet_bytes(p) != want) {
            error = "expected " + show_bytes(want) + ", got " + show_bytes(packet_bytes(p));
            return exit_failed;
        }
        return 0;
    }
    const subcommand *s = find_subcommand(cmd);
    // listen is in the table without a builder, so it is refused here like an unknown name;
    // scripts read packets with expect.
    if (!s || !s->build) {
        error = "unknown script command \"" + cmd + "\"";
        return exit_usage;
    }
    std::vector<std::string> args(w.begin() + 1, w.end());
    if (static_cast<int>(args.size()) < s->min_args ||
        static_cast<int>(args.size()) > s->max_args) {
        error = cmd + ": usage: " + cmd + " " + s->usage;
        return exit_usage;
    }
    std::string frame;
    // The frame is built before the connection is opened, so a bad argument neither opens a
    // connection nor sends anything.
    if (s->build(args, frame, error) < 0)
        return exit_usage;
    if (!ctx.client.ensure(error))
        return exit_no_server;
    if (client_send(ctx.client.fd, frame) < 0) {
        error = client_error();
        return exit_failed;
    }
    // A frame is not answered: a round trip on the control socket makes sure
    // the server has read it before the next line (the server handles its
    // sockets in turn, and every control answer waits for its packets).
    if (control_call(ctx.control, "sync", reply, error) < 0)
        return exit_failed;
    return 0;
}

// Runs the lines in order and stops at the first that fails, with that line's status as the
// result. The message names the file, the line number and the line, so it can be found in a longer
// script.
int run_script(sim_context &ctx, const std::string &file) {
    std::ifstream in_file;
    std::istream *in = &std::cin;
    if (file != "-") {
        in_file.open(file);
        if (!in_file) {
            std::fprintf(stderr, "pandelctl: cannot read %s: %s\n", file.c_str(),
                         std::strerror(errno));
            return exit_usage;
        }
        in = &in_file;
    }
    std::string line;
    int number = 0;
    int commands = 0, expectations = 0;
    while (std::getline(*in, line)) {
        ++number;
        std::vector<std::string> words;
        std::string error;
        if (!split_words(line, words, error)) {
            std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), number, error.c_str());
            return exit_usage;
        }
        if (words.empty())
            continue;
        // run is handled in sim_main and not in sim_command, so without this test a nested script
        // would be reported as an unknown command.
        if (words[0] == "run") {
            std::fprintf(stderr, "%s:%d: scripts do not nest\n", file.c_str(), number);
            return exit_usage;
        }
        int r = sim_command(ctx, words, true, error);
        if (r != 0) {
            std::fprintf(stderr, "%s:%d: %s: %s\n", file.c_str(), number, line.c_str(),
                         error.c_str());
            return r;
        }
        ++commands;
        // The prefix covers expect, expect-none, expect-display and expect-backlight. These count
        // as commands too: the example in the help ends with 11 commands, 4 expectations met.
        if (words[0].rfind("expect", 0) == 0)
            ++expectations;
    }
    std::printf("%s: %d commands, %d expectations met\n", file.c_str(), commands, expectations);
    return 0;
}

int sim_main(const std::string &socket, const std::vector<std::string> &args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::printf("%s", sim_help);
        // Help that was asked for is a success; help shown because no command was given is a usage
        // error.
        return args.empty() ? exit_usage : 0;
    }
    sim_context ctx;
    // The control socket lies beside the client socket, under the same path with .sim added, so a
    // single --socket setting selects both.
    ctx.control.path = socket + ".sim";
    ctx.client.path = socket;
    std::string error;
    if (args[0] == "run") {
        if (args.size() != 2) {
            std::fprintf(stderr, "pandelctl: usage: pandelctl sim run FILE|-\n");
            return exit_usage;
        }
        return run_script(ctx, args[1]);
    }
    int r = sim_command(ctx, args, false, error);
    if (r != 0) {
        if (r == exit_no_server || (ctx.control.fd < 0 && error.find("cannot connect") == 0))
            std::fprintf(stderr,
                         "pandelctl: %s\npandelctl: is pandel-sim running with this socket? "
                         "(--socket PATH or PANDEL_SOCKET; the control socket is PATH.sim)\n",
                         error.c_str());
        else
            std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        // Several commands return exit_failed whatever made control_call fail. When the text shows
        // that no connection was made, the status becomes 2, so that a shell can tell a simulator
        // that is not running from a command that failed.
        return r == exit_failed && error.find("cannot connect") == 0 ? exit_no_server : r;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket = client_socket_path();
    std::size_t i = 0;
    // Options of the program itself stand before the command. The first word without -- ends this
    // loop, and whatever follows belongs to the command.
    while (i < args.size() && args[i].rfind("--", 0) == 0) {
        if (args[i] == "--help" || args[i] == "-h") {
            print_help();
            return 0;
        }
        if (args[i] == "--socket" && i + 1 < args.size()) {
            socket = args[i + 1];
            i += 2;
            continue;
        }
        if (args[i].rfind("--socket=", 0) == 0) {
            socket = args[i].substr(9);
            ++i;
            continue;
        }
        std::fprintf(stderr, "pandelctl: unknown option %s (pandelctl --help)\n", args[i].c_str());
        return exit_usage;
    }
    if (i >= args.size()) {
        print_help();
        return exit_usage;
    }
    if (args[i] == "help") {
        if (i + 1 < args.size()) {
            if (args[i + 1] == "sim") {
                std::printf("%s", sim_help);
                return 0;
            }
            if (const subcommand *s = find_subcommand(args[i + 1])) {
                print_subcommand_help(*s);
                return 0;
            }
        }
        print_help();
        return 0;
    }
    // Everything after sim goes to sim_main as it is, so + does not join sim commands; a script
    // does that job.
    if (args[i] == "sim")
        return sim_main(socket, std::vector<std::string>(args.begin() + i + 1, args.end()));

    // Steps joined by "+", all checked before anything is sent.
    struct step {
        // A step holds either a frame ready to send or the options of listen, depending on whether
        // its command has a builder. The pointer refers to the static table, so it stays good when
        // the vector moves its steps.
        const subcommand *command;
        std::vector<std::string> args;
        std::string frame;
        listen_options listen;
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
        // A + counts as a separator when it is a word of its own: "volume 3 + mute on" gives two
        // steps with one argument each. A text that is just a plus sign can be written as \x2b.
        for (++i; i < args.size() && args[i] != "+"; ++i)
            st.args.push_back(args[i]);
        if (i < args.size())
            ++i; // the "+"
        // The help words are looked for before the number of arguments is checked, so --help works
        // for commands that take none. It ends the program before a connection is made, even when
        // other steps came earlier.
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
        // listen keeps the connection until it ends and its result becomes the exit status, so a
        // step after it would have no place. i is already past the +, so words that remain mean
        // another step.
        if (!s->build && i < args.size()) {
            std::fprintf(stderr, "pandelctl: listen must be the last command\n");
            return exit_usage;
        }
        steps.push_back(std::move(st));
    }

    // By now each step has been parsed and its frame built, so a mistake in the last command keeps
    // the first from being sent.
    int fd = client_connect(socket);
    if (fd < 0)
        return no_server(socket);
    int status = 0;
    // All frames go out over this one connection in the order given, which keeps the input method
    // and the screen together. Sending does not wait for an answer; packets are read when the last
    // step is a listen.
    for (const auto &st : steps) {
        if (!st.command->build) {
            status = listen(fd, st.listen);
            break;
        }
        // Frames sent before the failure are not taken back. The remaining steps are skipped, and
        // the status is the one for a server that is not there.
        if (client_send(fd, st.frame) < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            status = exit_no_server;
            break;
        }
    }
    ::close(fd);
    return status;
}
