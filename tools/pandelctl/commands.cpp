/*
 * Turns the words of a pandelctl command line into command frames and holds the table that ties
 * command names to handlers and help. A builder checks its arguments, unescapes a text where it
 * takes one and has the client library fill the frame; it sends nothing and reports failure as -1
 * with error set. Rows that end a run or are programs of their own carry other functions, beside a
 * builder or without one. Screen and menu commands first pass their text through a check that only
 * prints warnings. Lookup and help read the same table, so a new row shows up in both.
 */
#include "tools/pandelctl/commands.h"

#include "client/pandel_client.h"
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/listen.h"
#include "tools/pandelctl/sim.h"
#include "tools/pandelctl/watch.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace pandel::ctl {
namespace {

// Reads args[0] without a size check, so a row whose builder comes here needs min_args of at least
// 1. Text from standard input is taken whole and unchanged: a backslash there stays a backslash,
// while in an argument it starts an escape.
int text_arg(const std::vector<std::string> &args, std::string &text, std::string &error) {
    if (args[0] == "-") {
        std::ostringstream all;
        all << std::cin.rdbuf();
        text = all.str();
        return 0;
    }
    return unescape(args[0], text, error) ? 0 : -1;
}

// Goes to standard error, so warnings do not mix with what a command prints on standard output.
void warn(const std::string &what) {
    std::cerr << "pandelctl: warning: " << what << "\n";
}

std::string quoted(const std::string &text) {
    return "\"" + show_bytes(text) + "\"";
}

// What the server will make of a screen text, where that is not what was
// most likely meant: a text it ignores, a line without a markup code (the
// server takes its first two characters for one). The frame is sent all
// the same; these are the server's rules, not errors.
void warn_screen_markup(const std::string &text) {
    // compare throws std::out_of_range when at lies past the end of the text, so a caller has to
    // know that at is at most text.size().
    auto starts = [&](std::size_t at, const char *word) {
        return text.compare(at, std::strlen(word), word) == 0;
    };
    // With none of the three openings the whole text is ignored, so warnings about single lines
    // would only mislead; this one replaces them.
    if (!starts(0, "disp") && !starts(0, "notify") && !starts(0, "<i")) {
        warn("the screen text does not begin with disp, notify or <i: the server ignores all of "
             "it");
        return;
    }
    std::size_t at = 0;
    int line = 0;
    while (at < text.size()) {
        // A keyword takes itself and one more character, the line end.
        if (starts(at, "disp"))
            at += 5;
        // The size test has to come first: a text that is just "disp" has 4 characters, but at is
        // now 5, and starts would throw.
        if (at < text.size() && starts(at, "notify"))
            at += 7;
        // A keyword at the very end may have moved at past the text, and text[at] below needs a
        // real character.
        if (at >= text.size())
            break;
        // An empty line is passed over without a warning and without being counted.
        if (text[at] == '\n') {
            ++at;
            continue;
        }
        // The marker is <i, one digit and the line end, four characters in all. It draws nothing
        // itself, so it is not counted as a line either.
        if (starts(at, "<i")) {
            at += 4;
            continue;
        }
        // The last line may lack its line end; it then runs to the end of the text.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        // Counts just the lines that reach this point, so the number in a warning can be lower
        // than the line's place in the whole text: keywords, markers and empty lines are left out.
        ++line;
        // The size test guards item[1]. An item of one character, even a lone "<", is not known
        // and gets the second warning below, since the first one needs two characters.
        const bool known = item.size() >= 2 && item[0] == '<' &&
                           (item[1] == 'L' || item[1] == 'M' || item[1] == 'S');
        // The first two characters are dropped whether they are a code or not; an item of one or
        // two characters shows nothing.
        const std::string shows = quoted(item.size() > 2 ? item.substr(2) : std::string());
        if (!known && item.size() >= 2 && item[0] == '<')
            warn("screen line " + std::to_string(line) + " " + quoted(item) +
                 " has the unknown markup code " + quoted(item.substr(0, 2)) +
                 " (known: <L, <M, <S): the server shows " + shows);
        else if (!known)
            warn("screen line " + std::to_string(line) + " " + quoted(item) +
                 " lacks a markup code (<L, <M or <S): the server takes " +
                 quoted(item.substr(0, 2)) + " for one and shows " + shows);
        // For a last line without a line end this is text.size() + 1, which ends the loop.
        at = end + 1;
    }
}

// A menu line needs no code; an unknown one is removed without effect.
void warn_menu_markup(const std::string &text) {
    std::size_t at = 0;
    int line = 0;
    while (at <= text.size()) {
        // at may equal text.size() here, after a final line end or for an empty text. find then
        // gives npos, and the line is an empty one that raises no warning.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        ++line;
        // Codes are read in pairs from the start of the line, and the first character that is not
        // "<" ends them. "<Z<RSettings" gives the pairs <Z and <R and stops at S; a "<" later in
        // the line is plain text. The bound i + 1 < end keeps a pair from reaching over the line
        // end.
        for (std::size_t i = at; i + 1 < end && text[i] == '<'; i += 2)
            if (text[i + 1] != 'Z' && text[i + 1] != 'R' && text[i + 1] != 'F')
                warn("menu line " + std::to_string(line) + " " + quoted(text.substr(at, end - at)) +
                     " has the unknown markup code " + quoted(text.substr(i, 2)) +
                     " (known: <Z left-aligned, <R reversed, <F drawn plain): the server removes "
                     "it");
        at = end + 1;
    }
}

// The frame function is a template argument, not a parameter, so that each instance has the plain
// builder signature and fits the table's function pointer.
template <int (*frame_fn)(std::string &, std::string_view)>
int build_text(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    // Menus and screens have different markup rules; comparing the template argument picks the
    // check. A new frame function gets the screen check unless it is added here.
    if (frame_fn == &frame_menu)
        warn_menu_markup(text);
    else
        warn_screen_markup(text);
    if (frame_fn(frame, text) < 0) {
        error = client_error();
        return -1;
    }
    return 0;
}

// One builder serves the four input commands; kind is fixed in the table for the same reason as
// build_text's frame function. The text follows the screen rules, with the <i marker added.
template <input_screen kind>
int build_input(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    warn_screen_markup(text);
    if (frame_input(frame, kind, text) < 0) {
        error = client_error();
        return -1;
    }
    return 0;
}

// Passes the result of a frame call through and fetches the client library's message if it failed.
// The frame call is written as the argument, so it has already run when client_error is read.
int checked(int result, std::string &error) {
    if (result < 0)
        error = client_error();
    return result;
}

// The words are matched exactly, in lower case; anything else fails before a frame is built.
int build_method(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    if (args[0] == "alphabet")
        return checked(frame_input_method(frame, input_method::alphabet), error);
    if (args[0] == "dtmf")
        return checked(frame_input_method(frame, input_method::dtmf), error);
    error = "the input method is alphabet or dtmf, not \"" + args[0] + "\"";
    return -1;
}

// The value is plain text for the input and not a screen, so it goes without the markup check. Its
// length is not tested here; a refusal by frame_input_value comes back through checked.
int build_value(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    std::string text;
    if (text_arg(args, text, error) < 0)
        return -1;
    return checked(frame_input_value(frame, text), error);
}

int build_take_input(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long n = 0;
    // Base 10 is given because parse_long's default of 0 reads a leading zero as octal: "010" is
    // 10 here and would be 8 there. The range test also makes the cast to int below lossless.
    if (!parse_long(args[0], n, 10) || n < 1 || n > 59) {
        error = "take-input needs a count from 1 to 59, not \"" + args[0] + "\"";
        return -1;
    }
    return checked(frame_take_input(frame, static_cast<int>(n)), error);
}

// Takes no arguments, and its row allows none; the parameter is there for the builder signature.
int build_give_input(const std::vector<std::string> &, std::string &frame, std::string &error) {
    return checked(frame_give_input(frame), error);
}

int build_scroll(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long n = 0;
    // Only the form of the number is tested here. The long goes on as it is, and a refusal by
    // frame_scroll comes back through checked.
    if (!parse_long(args[0], n, 10)) {
        error = "scroll needs a number of lines, not \"" + args[0] + "\"";
        return -1;
    }
    return checked(frame_scroll(frame, n), error);
}

// Shared by the icon commands that have two states. On failure value is left as it was and error
// names the word.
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

int build_volume(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    long level = 0;
    // The level -1 stands for "stop drawing the bar" and can be reached by the word off alone: a
    // typed "-1" parses but fails the range test. It differs from 0, which still draws the bar
    // with five green bars.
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

// Four words map to four power states; lock and unlock set how the idle display behaves, on and
// off act at once, as the row's details describe.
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

int build_send(const std::vector<std::string> &args, std::string &frame, std::string &error) {
    // The command byte is taken as typed, without escapes: "B" passes, while "\x42" is four
    // characters and is refused.
    if (args[0].size() != 1) {
        error = "send needs one command byte, not \"" + args[0] + "\"";
        return -1;
    }
    std::string payload;
    // text_arg looks at element 0, so the payload is handed over in a vector of its own.
    // '\x03\x02' becomes the two bytes 3 and 2, and "-" reads the payload from standard input.
    // Without a second argument the payload stays empty.
    if (args.size() > 1 && text_arg({args[1]}, payload, error) < 0)
        return -1;
    return checked(build_frame(frame, args[0][0], payload), error);
}

void print_watch_help() {
    // The text is printf's format string, so a percent sign added to it has to be doubled.
    std::printf(
        "usage: pandelctl [--socket PATH] watch [--size full|half] [--interval MS] [--once]\n"
        "\n"
        "Shows pandel-sim's panel live in this terminal, for work over SSH: two panel\n"
        "rows to a character (half blocks in 24-bit colour), 160 x 64 characters at\n"
        "--size full, 80 x 32 at half (the default when the terminal has fewer than\n"
        "160 columns or fewer than 65 rows, 64 with --once: the size of its window,\n"
        "else $COLUMNS and $LINES), black while the panel is switched off. It redraws every\n"
        "--interval MS (default 100) while the panel changes. The keys typed go to\n"
        "the keypad: 0-9 * #, Enter OK, Backspace Del, Esc Back, the arrows, f Fn,\n"
        "c Call, h Hold, v Vol (each a press and a release); q, Ctrl-C or the end of\n"
        "standard input ends it. --once prints the panel once and exits.\n");
}

// Parses into options that are then thrown away: the point is to report a bad argument before any
// frame of the run is sent.
int check_listen(const std::vector<std::string> &args, std::string &error) {
    listen_options opt;
    return parse_listen(args, opt, error);
}

int run_listen(int fd, const std::vector<std::string> &args, const std::string &) {
    listen_options opt;
    std::string error;
    // The result is not looked at, because check_listen has to have accepted the same arguments
    // before this runs. A caller that skips the check would lose the error message.
    parse_listen(args, opt, error);
    return listen(fd, opt);
}

// The menu's own frame goes along because the selection only moves down: to go up, the menu has to
// be sent again and scrolled.
int run_follow(int fd, const std::vector<std::string> &, const std::string &frame) {
    return follow_menu(fd, frame);
}

int run_watch(const std::string &socket, const std::vector<std::string> &args) {
    // Help is looked for before parsing, so it wins anywhere among the arguments, even next to one
    // that parse_watch would refuse.
    for (const auto &a : args) {
        if (a == "--help" || a == "-h") {
            print_watch_help();
            return 0;
        }
    }
    watch_options opt;
    std::string error;
    if (parse_watch(args, opt, error) < 0) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        return exit_usage;
    }
    return watch(socket, opt);
}

// Shared by the six rows that take a SCREEN. The doubled backslashes print as single ones, the
// form a user types.
const char screen_help[] =
    "SCREEN is a screen text: the section keyword disp (and notify), each\n"
    "followed by a line end, then lines with a two-character prefix (<L, <M\n"
    "or <S) and, in input screens, the marker <iN naming the disp line that\n"
    "shows the input. In arguments \\n is a line end, \\\\ a backslash and\n"
    "\\xHH any byte; - reads the text unchanged from standard input.\n"
    "Example: 'disp\\n<MEnter number\\n<i1\\n'\n";

// Rows are filled by position in the order of struct subcommand, so a new field there belongs at
// the end or in each row. A row with build sends a frame, one with end can end the run, and one
// with program gets everything after its name. The argument limits are those of the words shown in
// usage: listen allows 6, three options with a value each. The order here is the order in the
// help.
const subcommand subcommands[] = {
    {"text", "SCREEN", "show a text screen (command T)", screen_help, 1, 1, build_text<frame_text>},
    {"full-text", "SCREEN", "show a full-screen text without the title bar (command w)",
     screen_help, 1, 1, build_text<frame_full_text>},
    {"menu", "MENU [--follow]", "show a menu (command M); 'C' packets report the choice",
     "MENU is lines separated by \\n; the first is the heading, the selection starts\n"
     "on the second. Prefixes: <Z left-aligned, <R reversed, <F framed.\n"
     "Example: 'Menu\\nCall log\\nContacts\\n<RSettings'\n"
     "\n"
     "The arrows do not move the selection by themselves: they reach the client\n"
     "as key packets (K0001w down, K0001W up), and the client moves it with\n"
     "scroll (command t). The selection only moves down; to go up the client\n"
     "sends the menu again and scrolls to the line above. OK answers the line\n"
     "under the selection in a 'C' packet (C00012: the second line below the\n"
     "heading).\n"
     "\n"
     "--follow plays that part: it prints the packets, moves the selection with\n"
     "the arrows and ends at the choice. It must be the last command.\n"
     "Example: pandelctl menu 'Menu\\nCall log\\nContacts\\nSettings' --follow\n",
     1, 1, build_text<frame_menu>, "--follow", nullptr, run_follow},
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
    {"volume", "LEVEL|off", "draw the volume bar at LEVEL (0..127) or stop drawing it (B, 3)",
     "LEVEL is 0..127: the bar has five bars, LEVEL of them red and the rest green,\n"
     "so 0 shows five green bars and 5 and above five red ones. off stops later\n"
     "redraws from drawing the bar.\n",
     1, 1, build_volume},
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
     0, 6, nullptr, nullptr, check_listen, run_listen},
    {"watch", "[--size full|half] [--interval MS] [--once]",
     "the simulator's panel live in this terminal; keys typed go to its keypad", nullptr, 0, 0,
     nullptr, nullptr, nullptr, nullptr, run_watch, print_watch_help},
    {"sim", "COMMAND [ARGS]",
     "drive the simulator: keys, virtual clock, snapshots, scripts (sim --help)", nullptr, 0, 0,
     nullptr, nullptr, nullptr, nullptr, sim_main, print_sim_help},
};

} // namespace

// The span points at the static table and stays valid for the whole run.
std::span<const subcommand> all_subcommands() {
    return subcommands;
}

// Compares whole names, with no abbreviations, and returns null for an unknown one. The pointer
// leads into the static table, so nobody frees it.
const subcommand *find_subcommand(const std::string &name) {
    for (const auto &s : subcommands)
        if (name == s.name)
            return &s;
    return nullptr;
}

void print_subcommand_help(const subcommand &s) {
    if (s.help) {
        s.help();
        return;
    }
    // The format adds the full stop, so summaries in the table are written without one.
    std::printf("usage: pandelctl [--socket PATH] %s %s\n\n%s.\n", s.name, s.usage, s.summary);
    // details may be null, which must not reach %s.
    if (s.details)
        std::printf("\n%s", s.details);
}

// The caller picks the stream, since the same text serves as requested help and as the answer to a
// wrong option.
void print_help(std::FILE *to) {
    std::fprintf(to,
                 "usage: pandelctl [--socket PATH] COMMAND [ARGS] [+ COMMAND [ARGS]]...\n"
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
                 "  -h, --help      this help; --version the version\n"
                 "\n"
                 "Commands:\n");
    // The column is 18 wide because the longest name, full-masked-input, has 17 characters; a
    // longer one would push its summary out of line.
    for (const auto &s : subcommands)
        std::fprintf(to, "  %-18s %s\n", s.name, s.summary);
    std::fprintf(to, "\nExamples:\n"
                     "  pandelctl text 'disp\\n<MHello\\n'\n"
                     "  pandelctl input 'disp\\n<MDial\\n<i1\\n' + listen --until I\n"
                     "  pandelctl menu 'Menu\\nCall log\\nContacts' + listen --until C\n"
                     "  pandelctl volume 3 + mute on\n"
                     "\nThe server is not there: exit status 2. A bad argument: 1. An unknown\n"
                     "option before the command: this help on standard error, exit status 2.\n");
}

} // namespace pandel::ctl
