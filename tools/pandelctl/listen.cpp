/*
 * Prints each packet that arrives on a client connection as one flushed line, until a wanted
 * packet, a count, a time limit, a closed connection or a signal ends the loop. Both loops read in
 * waits of at most 200 ms, so that the flag set by the signal handler is noticed soon. The menu
 * loop also answers arrow keys with scroll frames, whose step counts come from the row count of
 * each menu line.
 */
#include "tools/pandelctl/listen.h"

#include "client/pandel_client.h"
#include "tools/pandelctl/common.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace pandel::ctl {
namespace {

// The handler does nothing but set this flag, of a type that a signal handler may write. It is
// never cleared: a loop entered after a signal ends before its first read.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

} // namespace

// Fills opt from option and value pairs; a repeated option keeps its last value. The missing value
// is checked before the name, so a lone "--foo" is told that it needs a value, not that it is
// unknown.
int parse_listen(const std::vector<std::string> &args, listen_options &opt, std::string &error) {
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
            // 0 is allowed and ends listen before its first read; -1, the default, means no limit
            // and cannot be given here.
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

int listen(int fd, const listen_options &opt) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    packet_reader reader;
    long seen = 0;
    auto start = std::chrono::steady_clock::now();
    while (!interrupted) {
        int wait = 200;
        if (opt.timeout_ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            if (spent >= opt.timeout_ms)
                break;
            // The last wait is cut to the time left: with a timeout of 500 and 450 ms spent it is
            // 50, not 200.
            wait = static_cast<int>(std::min<long>(200, opt.timeout_ms - spent));
        }
        packet p;
        int r = client_read_packet(fd, reader, p, wait);
        if (r < 0) {
            if (reader.failed) {
                std::fprintf(stderr, "pandelctl: malformed packet stream: %s\n", client_error());
                return exit_failed;
            }
            // The server closed the connection: the end of what there is to hear.
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            // Without --until and --count the close is the normal end; with either of them it came
            // before the condition was met.
            return (opt.until.empty() && opt.count < 0) ? 0 : exit_failed;
        }
        if (r == 0)
            continue;
        std::printf("%s\n", show_bytes(packet_bytes(p)).c_str());
        std::fflush(stdout);
        ++seen;
        // until is a set of packet types: "CI" ends at the first C or I. The packet has been
        // printed by then, so the one that ends the run is in the output.
        if (!opt.until.empty() && opt.until.find(p.type) != std::string::npos)
            return 0;
        if (opt.count > 0 && seen >= opt.count)
            return 0;
    }
    if (interrupted)
        return 0;
    // Reached by the time limit alone, which is a failure if there was something to wait for.
    if (!opt.until.empty() || opt.count > 0) {
        std::fprintf(stderr, "pandelctl: listen timed out after %ld ms\n", opt.timeout_ms);
        return exit_failed;
    }
    return 0;
}

std::vector<long> menu_line_rows(const std::string &menu) {
    std::vector<long> rows;
    std::size_t start = 0;
    // The <= lets an empty text through once, so the result has at least one entry. follow_menu
    // relies on that when it subtracts 1 from the size.
    while (start <= menu.size()) {
        std::size_t end = menu.find('\n', start);
        if (end == std::string::npos)
            end = menu.size();
        // A text that ends with a line end has no line behind it.
        if (end == menu.size() && start == end && !rows.empty())
            break;
        long length = static_cast<long>(end - start);
        // Rounds up to whole rows of 26: 26 characters give 1, 27 give 2, and an empty line still
        // counts as 1.
        rows.push_back(std::max(1L, (length + 25) / 26));
        start = end + 1;
    }
    return rows;
}

int follow_menu(int fd, const std::string &menu_frame) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    // Skips the type byte and the four length digits, so menu_frame must be at least 5 bytes long.
    const std::vector<long> rows = menu_line_rows(menu_frame.substr(5));
    const std::size_t last = rows.size() - 1;
    // The server opens a menu with the line below the heading selected.
    std::size_t selected = 1;
    packet_reader reader;
    while (!interrupted) {
        packet p;
        int r = client_read_packet(fd, reader, p, 200);
        if (r < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            return exit_failed;
        }
        if (r == 0)
            continue;
        std::printf("%s\n", show_bytes(packet_bytes(p)).c_str());
        std::fflush(stdout);
        if (p.type == 'C')
            return 0;
        // With last at 0 the menu is a heading alone and there is nothing to select.
        if (p.type != 'K' || last < 1)
            continue;
        std::string frames;
        if (p.payload == "w" && selected < last) {
            if (frame_scroll(frames, rows[selected]) < 0)
                return exit_failed;
            ++selected;
        } else if (p.payload == "W" && selected > 1) {
            --selected;
            long steps = 0;
            for (std::size_t line = 1; line < selected; ++line)
                steps += rows[line];
            std::string scroll;
            frames = menu_frame;
            if (steps > 0) {
                if (frame_scroll(scroll, steps) < 0)
                    return exit_failed;
                frames += scroll;
            }
        }
        if (!frames.empty() && client_send(fd, frames) < 0) {
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            return exit_no_server;
        }
    }
    return 0;
}

} // namespace pandel::ctl
