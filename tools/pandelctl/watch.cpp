// pandelctl watch: the simulator's panel in a terminal, two panel rows to a
// character cell (the upper half block in the top pixel's colour on the
// bottom pixel's), in 24-bit colour, and the keys typed there sent to the
// keypad.
#include "tools/pandelctl/watch.h"

#include "tools/pandelctl/common.h"
#include "tools/pandelctl/control.h"
#include "server/keys.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

namespace pandel::ctl {
namespace {

constexpr int panel_width = 160;
constexpr int panel_height = 128;
constexpr std::size_t frame_bytes = panel_width * panel_height * 3;

volatile std::sig_atomic_t stop_watching = 0;

void on_stop(int) {
    stop_watching = 1;
}

// The terminal in raw mode for as long as this lives, so that every key
// arrives at once and unechoed; the screen is restored at the end.
struct raw_terminal {
    bool active = false;
    termios saved{};

    void enter() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
            return;
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~raw_terminal() {
        if (active)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

// A 6-bit channel widened as the snapshots do, so that 63 is full white.
int widen(std::uint8_t v) {
    v &= 0x3f;
    return v << 2 | v >> 4;
}

} // namespace

int parse_watch(const std::vector<std::string> &args, watch_options &opt, std::string &error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--once") {
            opt.once = true;
        } else if (a == "--size" && i + 1 < args.size()) {
            const std::string &v = args[++i];
            if (v == "full")
                opt.scale = 1;
            else if (v == "half")
                opt.scale = 2;
            else {
                error = "watch: --size is full or half, not \"" + v + "\"";
                return -1;
            }
        } else if (a == "--interval" && i + 1 < args.size()) {
            if (!parse_long(args[++i], opt.interval_ms, 10) || opt.interval_ms < 10) {
                error = "watch: --interval needs milliseconds, 10 or more";
                return -1;
            }
        } else {
            error = "watch: unknown option " + a + " (--size full|half, --interval MS, --once)";
            return -1;
        }
    }
    return 0;
}

long watch_key_code(const std::string &typed) {
    struct row {
        const char *bytes;
        const char *key;
    };
    // A terminal's bytes for the keys that are not characters, by the names
    // the key table types them with, as on the simulator's page.
    static const row terminal[] = {
        {"\r", "Enter"},         {"\n", "Enter"},          {"\x7f", "Backspace"},
        {"\b", "Backspace"},     {"\x1b", "Escape"},       {"\x1b[A", "ArrowUp"},
        {"\x1b[B", "ArrowDown"}, {"\x1b[C", "ArrowRight"}, {"\x1b[D", "ArrowLeft"},
    };
    std::string_view name = typed;
    for (const row &r : terminal)
        if (typed == r.bytes)
            name = r.key;
    // Only a character or a terminal's sequence types a key, not a word.
    if (name == typed && typed.size() != 1)
        return -1;
    const key_row *key = find_key_typed(name);
    return key != nullptr ? key->code : -1;
}

int watch_scale_for(int columns, int rows, bool once) {
    // The live picture has its status line below the panel.
    const int rows_needed = panel_height / 2 + (once ? 0 : 1);
    const bool too_narrow = columns > 0 && columns < panel_width;
    const bool too_short = rows > 0 && rows < rows_needed;
    return too_narrow || too_short ? 2 : 1;
}

std::string render_frame(const std::string &frame, int scale) {
    std::string out;
    const int width = panel_width / scale;
    const int cell_rows = panel_height / (2 * scale);
    out.reserve(static_cast<std::size_t>(width * cell_rows) * 40);
    // The mean of a scale x scale block of panel pixels, as 8-bit channels.
    auto colour_at = [&](int x, int y, int c) {
        int sum = 0;
        for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx) {
                std::size_t at = (static_cast<std::size_t>(y * scale + dy) * panel_width +
                                  static_cast<std::size_t>(x * scale + dx)) *
                                     3 +
                                 static_cast<std::size_t>(c);
                sum += widen(static_cast<std::uint8_t>(frame[at]));
            }
        return sum / (scale * scale);
    };
    char code[64];
    for (int row = 0; row < cell_rows; ++row) {
        int last_top = -1, last_bottom = -1;
        for (int x = 0; x < width; ++x) {
            int top = colour_at(x, 2 * row, 0) << 16 | colour_at(x, 2 * row, 1) << 8 |
                      colour_at(x, 2 * row, 2);
            int bottom = colour_at(x, 2 * row + 1, 0) << 16 | colour_at(x, 2 * row + 1, 1) << 8 |
                         colour_at(x, 2 * row + 1, 2);
            if (top != last_top) {
                std::snprintf(code, sizeof code, "\x1b[38;2;%d;%d;%dm", top >> 16,
                              (top >> 8) & 0xff, top & 0xff);
                out += code;
                last_top = top;
            }
            if (bottom != last_bottom) {
                std::snprintf(code, sizeof code, "\x1b[48;2;%d;%d;%dm", bottom >> 16,
                              (bottom >> 8) & 0xff, bottom & 0xff);
                out += code;
                last_bottom = bottom;
            }
            out += "\xe2\x96\x80"; // U+2580 upper half block
        }
        out += "\x1b[0m\n";
    }
    return out;
}

namespace {

// The frame as the glass shows it: black while the panel is switched off.
// power says "on", "dimmed" or "off".
bool fetch_frame(control_link &control, std::string &frame, std::string &power,
                 std::string &error) {
    std::string reply;
    if (control_call(control, "state", reply, error) < 0)
        return false;
    const bool on = field_of(reply, "on") != 0;
    power = !on ? "off" : reply.find("dot=17,17,17") != std::string::npos ? "dimmed" : "on";
    if (control_call(control, "frame", reply, error) < 0)
        return false;
    long size = field_of(reply, "raw");
    if (size != static_cast<long>(frame_bytes) ||
        !control_read_bytes(control, frame, frame_bytes, frame_bytes, 10000)) {
        error = "the frame did not arrive";
        control.drop();
        return false;
    }
    if (!on)
        frame.assign(frame_bytes, '\0');
    return true;
}

// The terminal's size in character cells: its window, else $COLUMNS and
// $LINES; 0 where it is not known.
void terminal_size(int &columns, int &rows) {
    winsize w{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0 && w.ws_row > 0) {
        columns = w.ws_col;
        rows = w.ws_row;
        return;
    }
    auto number = [](const char *name) {
        long value = 0;
        const char *text = std::getenv(name);
        return text && parse_long(text, value, 10) && value > 0 && value < 100000
                   ? static_cast<int>(value)
                   : 0;
    };
    columns = number("COLUMNS");
    rows = number("LINES");
}

} // namespace

int watch(const std::string &socket, const watch_options &given) {
    watch_options opt = given;
    if (opt.scale == 0) {
        int columns = 0, rows = 0;
        terminal_size(columns, rows);
        opt.scale = watch_scale_for(columns, rows, opt.once);
    }
    control_link control;
    control.path = socket + ".sim";
    std::string error, frame, power;
    if (!control_connect(control, error) || !fetch_frame(control, frame, power, error)) {
        std::fprintf(stderr,
                     "pandelctl: %s\npandelctl: watch shows pandel-sim's panel; is it running "
                     "with this socket? (--socket PATH or PANDEL_SOCKET)\n",
                     error.c_str());
        return exit_no_server;
    }
    if (opt.once) {
        std::fputs(render_frame(frame, opt.scale).c_str(), stdout);
        return 0;
    }

    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    raw_terminal terminal;
    terminal.enter();
    const bool screen = ::isatty(STDOUT_FILENO);
    if (screen)
        std::fputs("\x1b[?1049h\x1b[?25l", stdout); // own screen, no cursor
    std::string shown, shown_power;
    int status = 0;
    auto next_draw = std::chrono::steady_clock::now();
    while (!stop_watching) {
        auto now = std::chrono::steady_clock::now();
        if (now >= next_draw) {
            if (!fetch_frame(control, frame, power, error)) {
                status = exit_failed;
                break;
            }
            if (frame != shown || power != shown_power) {
                std::string out = screen ? "\x1b[H" : "";
                out += render_frame(frame, opt.scale);
                out += "display " + power +
                       "; keys: 0-9 * #, Enter OK, Backspace Del, Esc Back, arrows, f Fn, "
                       "c Call, h Hold, v Vol; q quits\x1b[K\n";
                std::fputs(out.c_str(), stdout);
                std::fflush(stdout);
                shown = frame;
                shown_power = power;
            }
            next_draw = now + std::chrono::milliseconds(opt.interval_ms);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_draw - now).count();
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<long>(wait, 0)));
        if (n <= 0 || !(p.revents & (POLLIN | POLLHUP)))
            continue;
        char buf[64];
        ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
            // The end of piped keys: nothing more to send, and done.
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            std::string typed(1, buf[i]);
            if (typed == "q" || typed == "\x03") {
                stop_watching = 1;
                break;
            }
            // An escape sequence arrives in one read: ESC [ A is up.
            if (typed == "\x1b" && i + 2 < got && buf[i + 1] == '[') {
                typed += buf[i + 1];
                typed += buf[i + 2];
                i += 2;
            }
            long code = watch_key_code(typed);
            if (code < 0)
                continue;
            std::string reply;
            if (control_call(control, "key " + std::to_string(code), reply, error) < 0) {
                status = exit_failed;
                stop_watching = 1;
                break;
            }
            next_draw = std::chrono::steady_clock::now(); // show the key's effect now
        }
    }
    if (screen)
        std::fputs("\x1b[0m\x1b[?25h\x1b[?1049l", stdout);
    std::fflush(stdout);
    if (status != 0)
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
    return status;
}

} // namespace pandel::ctl
