// demo_phone: a small phone front panel written on the client library, to
// show the phone's other programs what a client does. An idle screen under
// the title with the extension, dialling, a menu, a letter entry, a masked
// PIN entry and the status icons.
//
//   demo_phone [--socket PATH]       (else $PANDEL_SOCKET, else /tmp/pandel.0)
//
// It reconnects when the server goes away (a reboot) and starts again at
// the idle screen.
#include "client/pandel_client.h"
#include "platform/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

using namespace pandel;
using clock_type = std::chrono::steady_clock;

// Set by the handler and polled by both loops in main. A volatile sig_atomic_t is a type that a
// signal handler may write, so the handler does nothing else and main does the closing down.
volatile std::sig_atomic_t stopping = 0;
void on_signal(int) {
    stopping = 1;
}

// The value in phone::now decides what a key means in on_packet and what a deadline does in
// on_timeout. greeting serves both the hello after a name and the answer to a PIN; on_packet
// enters it directly.
enum class screen { idle, dial, calling, menu, name, pin, greeting, icons, about };

const char *const menu_items[] = {"Dial a number", "Enter a name", "Change PIN", "Status icons",
                                  "About"};
// Follows the array, so the menu loop and the selection clamp need no change for a new item. The
// numbered cases under screen::menu in on_packet do not follow it and must be kept in step with
// the array's order.
constexpr int menu_count = sizeof menu_items / sizeof menu_items[0];

// One object lives through all reconnections. main renews fd, reader and selected for each
// connection; the icon states and the volume carry over, and start sends them to the new server.
struct phone {
    int fd = -1;
    packet_reader reader;
    screen now = screen::idle;
    int selected = 1; // menu line, 1 = the first item
    bool muted = false;
    bool pending_call = false;
    int volume = 3;
    std::string dialled;
    std::string name;
    // The one timer, shared by all screens; max() means that none is running.
    clock_type::time_point deadline = clock_type::time_point::max();
    // The minute last drawn on the idle screen, compared in main to decide on a redraw. It stays
    // -1 with a fixed clock.
    int shown_minute = -1;
    // --clock: the idle screen shows this instead of the time of day, so that
    // a recorded session's golden frames do not change with the hour.
    std::string fixed_clock;
};

// Callers build the frame in the same argument list that passes it. This works because frame is a
// reference: the string has been filled by the time the body runs, in whatever order the arguments
// are evaluated. A negative result means there is no frame to send. False travels up to main,
// which drops the connection and makes a new one.
bool send_frame(phone &p, int result, const std::string &frame) {
    if (result < 0) {
        std::fprintf(stderr, "demo_phone: %s\n", client_error());
        return false;
    }
    return client_send(p.fd, frame) == 0;
}

bool text(phone &p, const std::string &markup) {
    std::string f;
    return send_frame(p, frame_text(f, markup), f);
}

// The volume box sits in the middle of the panel: it is shown while the
// volume changes and on the icons screen, and hidden again after.
bool icons(phone &p, bool show_volume = false) {
    // The sends stop at the first failure. A volume of -1 hides the box while 0 is a level still
    // shown, so a plain icons(p) is also the way to take the box away.
    std::string a, b, c;
    return send_frame(p, frame_status_icon(a, status_icon::mute, p.muted ? 1 : 0), a) &&
           send_frame(p, frame_status_icon(b, status_icon::pending_call, p.pending_call ? 1 : 0),
                      b) &&
           send_frame(p, frame_status_icon(c, status_icon::volume, show_volume ? p.volume : -1), c);
}

// A menu has no notify strip of its own; the strip of the last screen
// stays below it, so it gets a text for the menu first.
bool notify(phone &p, const std::string &line) {
    return text(p, "notify\n<S" + line + "\n");
}

// Replaces any deadline already set. Call it after show_idle, not before, because show_idle clears
// the deadline.
void after(phone &p, int ms) {
    p.deadline = clock_type::now() + std::chrono::milliseconds(ms);
}

bool show_idle(phone &p) {
    p.now = screen::idle;
    p.deadline = clock_type::time_point::max();
    if (!p.fixed_clock.empty())
        return text(p, "disp\n<L" + p.fixed_clock + "\n<SReady\n\nnotify\n<SOK menu  0-9 dial\n");
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char when[16];
    std::strftime(when, sizeof when, "%H:%M", &local);
    // Taken from the same reading as the text, so the minute remembered is the one on the screen
    // even when the clock turns over in between.
    p.shown_minute = local.tm_min;
    return text(p, std::string("disp\n<L") + when + "\n<SReady\n\nnotify\n<SOK menu  0-9 dial\n");
}

// Sends the whole menu again for every move of the selection. With selected at 3, "Change PIN"
// gets the <R mark and the scroll below is 2, from the first item down to the third.
bool show_menu(phone &p) {
    p.now = screen::menu;
    std::string m = "Menu";
    for (int i = 0; i < menu_count; ++i)
        m += std::string("\n") + (i + 1 == p.selected ? "<R" : "") + menu_items[i];
    if (!notify(p, "OK choose  Back idle"))
        return false;
    std::string f, s;
    // A new menu selects its first item; the server's selection follows the
    // highlighted line so that its choice packet names it.
    if (!send_frame(p, frame_menu(f, m), f))
        return false;
    if (p.selected > 1 && !send_frame(p, frame_scroll(s, p.selected - 1), s))
        return false;
    return true;
}

// first is the key that opened the screen from idle, put into the field so that the caller's first
// digit is not lost. 0, from the menu, leaves the field empty.
bool show_dial(phone &p, char first) {
    p.now = screen::dial;
    std::string f, v;
    if (!send_frame(p,
                    frame_input(f, input_screen::plain,
                                "disp\n<MDial\n<i1\n\nnotify\n<S# call  Del erase\n"),
                    f))
        return false;
    if (first)
        return send_frame(p, frame_input_value(v, std::string(1, first)), v);
    return true;
}

bool show_calling(phone &p) {
    p.now = screen::calling;
    // After five seconds without Back or Y, on_timeout returns to idle.
    after(p, 5000);
    return text(p, "disp\n<MCalling\n<M" + p.dialled + "\n\nnotify\n<SBack: hang up\n");
}

bool show_name(phone &p) {
    p.now = screen::name;
    std::string f, m;
    return send_frame(p,
                      frame_input(f, input_screen::plain,
                                  "disp\n<MYour name\n<i1\n\nnotify\n<S2-9 letters  OK done\n"),
                      f) &&
           send_frame(p, frame_input_method(m, input_method::alphabet), m);
}

bool show_pin(phone &p) {
    p.now = screen::pin;
    std::string f;
    return send_frame(p,
                      frame_input(f, input_screen::masked,
                                  "disp\n<MNew PIN\n<i1\n\nnotify\n<S4 digits  OK done\n"),
                      f);
}

// Also the redraw after each change made here, so the icons, the volume box and the text agree.
bool show_icons(phone &p) {
    p.now = screen::icons;
    std::string t = "disp\n<S1 mute: ";
    t += p.muted ? "on" : "off";
    t += "\n<S2 missed call: ";
    t += p.pending_call ? "on" : "off";
    t += "\n<S3/4 volume: " + std::to_string(p.volume) + "\n\nnotify\n<SBack: menu\n";
    return icons(p, true) && text(p, t);
}

bool show_about(phone &p) {
    p.now = screen::about;
    std::string f;
    return send_frame(p,
                      frame_full_text(f, "disp\n<Mpandel demo\n<Sa client of the panel\n<Sserver, "
                                         "built on\n<Sclient/pandel_client.h\n\nnotify\n<SBack\n"),
                      f);
}

// False means only that a frame could not be built or sent; a packet the current screen has no use
// for is ignored and gives true.
bool on_packet(phone &p, const packet &pk) {
    // 0 for anything but a key packet with a payload. It equals none of the keys tested below, so
    // input and choice packets cannot be taken for keys.
    const char key = pk.type == 'K' && !pk.payload.empty() ? pk.payload[0] : 0;
    const bool digit = (key >= '0' && key <= '9') || key == '*';
    switch (p.now) {
    case screen::idle:
        if (digit || key == '#')
            return show_dial(p, key);
        if (key == 'S')
            return show_menu(p);
        if (key == 'V') {
            p.muted = !p.muted;
            return icons(p) && show_idle(p);
        }
        if (key == 'W' || key == 'w') {
            p.volume = std::clamp(p.volume + (key == 'W' ? 1 : -1), 0, 5);
            if (!icons(p, true) || !show_idle(p))
                return false;
            // Has to follow show_idle, which clears the deadline; on_timeout then hides the box
            // after 1.5 seconds.
            after(p, 1500);
            return true;
        }
        return true;
    case screen::dial:
        if (pk.type == 'I') {
            p.dialled = pk.payload;
            return show_calling(p);
        }
        if (key == 'B' || key == 'S') // back, or OK on an empty field
            return show_idle(p);
        return true;
    case screen::calling:
        if (key == 'B' || key == 'Y')
            return show_idle(p);
        return true;
    case screen::menu:
        if (pk.type == 'C') {
            // The first item is 1. Text that is no number gives 0, which the default case ignores.
            int choice = std::atoi(pk.payload.c_str());
            switch (choice) {
            case 1:
                return show_dial(p, 0);
            case 2:
                return show_name(p);
            case 3:
                return show_pin(p);
            case 4:
                return show_icons(p);
            case 5:
                return show_about(p);
            default:
                return true;
            }
        }
        if (key == 'w' || key == 'W' || key == 'r' || key == 'l') {
            // w and r move down the list, W and l up. The clamp stops at the ends: w on item 5
            // gives 6, held at 5.
            int step = (key == 'w' || key == 'r') ? 1 : -1;
            p.selected = std::clamp(p.selected + step, 1, menu_count);
            return show_menu(p);
        }
        if (key == 'B')
            return show_idle(p);
        return true;
    case screen::name:
        if (pk.type == 'I') {
            p.name = pk.payload;
            p.now = screen::greeting;
            after(p, 2500);
            return text(p, "disp\n<MHello,\n<L" + p.name + "\n\nnotify\n<SOK menu\n");
        }
        if (key == 'B')
            return show_menu(p);
        return true;
    case screen::pin:
        if (pk.type == 'I') {
            p.now = screen::greeting;
            after(p, 2500);
            // Only the length of the entry is used; the PIN is not kept in phone.
            return text(p, pk.payload.size() == 4
                               ? "disp\n<MPIN changed\n\nnotify\n<SOK menu\n"
                               : "disp\n<MA PIN has\n<M4 digits\n\nnotify\n<SOK menu\n");
        }
        if (key == 'B')
            return show_menu(p);
        return true;
    case screen::icons:
        // A key that changes something goes on to the redraw after the chain. Back leaves through
        // icons(p), which hides the volume box before the menu appears.
        if (key == '1')
            p.muted = !p.muted;
        else if (key == '2')
            p.pending_call = !p.pending_call;
        else if (key == '3')
            p.volume = std::max(p.volume - 1, 0);
        else if (key == '4')
            p.volume = std::min(p.volume + 1, 5);
        else if (key == 'B')
            return icons(p) && show_menu(p);
        else
            return true;
        return show_icons(p);
    case screen::about:
    case screen::greeting:
        if (key == 'B' || key == 'S')
            return show_menu(p);
        return true;
    }
    return true;
}

// The deadline is cleared first, so it fires once. One left over from an earlier screen, such as a
// greeting left for the menu, ends here with no effect.
bool on_timeout(phone &p) {
    p.deadline = clock_type::time_point::max();
    if (p.now == screen::calling || p.now == screen::greeting)
        return show_idle(p);
    if (p.now == screen::idle) // the volume box has been seen long enough
        return icons(p) && show_idle(p);
    return true;
}

bool start(phone &p) {
    std::string w;
    // The wallpaper and title reach the panel with the icons' frame write.
    return send_frame(p, frame_wallpaper(w), w) && icons(p) && show_idle(p);
}

void print_help(std::FILE *to) {
    std::fprintf(to, "usage: demo_phone [--socket PATH] [--clock HH:MM]\n"
                     "\n"
                     "A demo phone UI on the panel server (default socket $PANDEL_SOCKET, else\n"
                     "/tmp/pandel.0). Idle: digits dial, OK opens the menu, Vol mutes, up/down\n"
                     "set the volume.\n"
                     "\n"
                     "  --socket PATH   the server's socket\n"
                     "  --clock HH:MM   show this on the idle screen instead of the time of day\n"
                     "                  (for recorded sessions whose frames must not change)\n"
                     "  -h, --help      print this help; --version the version\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string socket = client_socket_path();
    std::string fixed_clock;
    // The callback receives an option's index in this array: 0 is the socket, and anything else is
    // treated as the clock.
    static const cli_option options[] = {{"socket", 0, true}, {"clock", 0, true}};
    const command_line line{"demo_phone", print_help, options, false, true};
    int status = 0;
    int first = parse_command_line(
        argc, argv, line,
        [&](std::size_t option, const char *value) {
            if (option == 0) {
                socket = value;
                return 0;
            }
            const std::string v = value;
            auto digit = [&v](std::size_t i) { return v[i] >= '0' && v[i] <= '9'; };
            // The length is tested first, so the indexes after it are in range: "9:05" has four
            // characters and is refused before v[4] is looked at.
            if (v.size() != 5 || v[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
                std::fprintf(stderr, "demo_phone: --clock takes HH:MM, not %s\n", value);
                return exit_bad_option;
            }
            fixed_clock = v;
            return 0;
        },
        status);
    if (first < 0)
        return status;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    phone p;
    p.fixed_clock = fixed_clock;
    // Keeps the waiting message to one per outage, though a connection is tried every 300 ms.
    bool told = false;
    while (!stopping) {
        p.fd = client_connect(socket);
        if (p.fd < 0) {
            if (!told)
                std::fprintf(stderr, "demo_phone: %s; waiting for the server\n", client_error());
            told = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            continue;
        }
        told = false;
        std::fprintf(stderr, "demo_phone: connected to %s\n", socket.c_str());
        // A new reader, so that nothing read from the old connection is mixed into this one.
        p.reader = packet_reader{};
        p.selected = 1;
        bool ok = start(p);
        while (ok && !stopping) {
            // The longest wait even with no timer running, so that a new minute and a stop request
            // are noticed within about a second.
            int wait = 1000;
            auto now = clock_type::now();
            // A deadline 1500 ms away gives a wait of 1000, then one of about 500; one already
            // past gives 0. Clamping is done in long long, before the cast to int.
            if (p.deadline != clock_type::time_point::max())
                wait = static_cast<int>(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(p.deadline - now).count(),
                    0, 1000));
            packet pk;
            int r = client_read_packet(p.fd, p.reader, pk, wait);
            if (r < 0) {
                std::fprintf(stderr, "demo_phone: %s\n", client_error());
                break;
            }
            // Packets go before timers: the deadline is looked at only when a read brings nothing.
            if (r > 0) {
                ok = on_packet(p, pk);
                continue;
            }
            if (clock_type::now() >= p.deadline) {
                ok = on_timeout(p);
            } else if (p.now == screen::idle && p.fixed_clock.empty()) {
                std::time_t t = std::time(nullptr);
                std::tm local{};
                localtime_r(&t, &local);
                if (local.tm_min != p.shown_minute)
                    ok = show_idle(p);
            }
        }
        ::close(p.fd);
        p.fd = -1;
    }
    return 0;
}
