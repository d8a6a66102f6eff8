// Starts the server core on the simulated devices, as the daemon starts on
// the board, measures its memory, sends screen commands over a real client
// connection and measures again. The server's own trace output is dropped
// (-v keeps it); the measurements alone go to standard output:
//
//   startup commands=0 rss_kib=... private_kib=... dirty_kib=... heap_bytes=... held_bytes=...
//           frames=...
//   round commands=9 ...    (one round of the script: every buffer has been in use)
//   settled commands=10000 ... (when N is over 10,000: what is allocated
//                           once along the way, a buffer grown to its
//                           largest, a log slot taking its longest line,
//                           has been)
//   end commands=N ...
//
// rss, private and dirty are the process's resident, private (clean and
// dirty) and private dirty memory from /proc/self/smaps_rollup. Under an
// emulator they are the emulator's, and only the heap figures are the
// program's own: heap_bytes is what malloc has handed out and not taken
// back, held_bytes what the heap holds from the system. frames counts the
// frames written to the display.

#include "platform/clock.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "server/core_state.h"
#include "server/pandel.h"
#include "tests/support/frames.h"
#include "tests/support/sockets.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct memory_use {
    long rss_kib = -1;
    long private_kib = -1;
    long dirty_kib = -1;
    long long heap_bytes = -1;
    long long held_bytes = -1;
};

memory_use measure() {
    memory_use m;
    if (FILE *f = std::fopen("/proc/self/smaps_rollup", "r")) {
        char line[256];
        long clean = 0;
        long dirty = 0;
        while (std::fgets(line, sizeof line, f)) {
            long value = 0;
            if (std::sscanf(line, "Rss: %ld kB", &value) == 1)
                m.rss_kib = value;
            else if (std::sscanf(line, "Private_Clean: %ld kB", &value) == 1)
                clean = value;
            else if (std::sscanf(line, "Private_Dirty: %ld kB", &value) == 1)
                dirty = value;
        }
        std::fclose(f);
        m.private_kib = clean + dirty;
        m.dirty_kib = dirty;
    }
    struct mallinfo2 heap = mallinfo2();
    m.heap_bytes = static_cast<long long>(heap.uordblks) + static_cast<long long>(heap.hblkhd);
    m.held_bytes = static_cast<long long>(heap.arena) + static_cast<long long>(heap.hblkhd);
    return m;
}

// The measurements are printed only at the end: printing allocates the
// stream's buffer, which would count against the server.
struct measurement {
    const char *label;
    long commands;
    memory_use memory;
    int frames;
};

void report(FILE *out, const measurement &m) {
    std::fprintf(out,
                 "%s commands=%ld rss_kib=%ld private_kib=%ld dirty_kib=%ld heap_bytes=%lld "
                 "held_bytes=%lld frames=%d\n",
                 m.label, m.commands, m.memory.rss_kib, m.memory.private_kib, m.memory.dirty_kib,
                 m.memory.heap_bytes, m.memory.held_bytes, m.frames);
}

// Screen commands as a telephony client sends them: text screens with and
// without a notify strip, input screens and their input, menus, the volume.
struct command {
    char byte;
    std::string payload;
};

const std::vector<command> &script() {
    static const std::vector<command> commands = {
        {'T', "disp\n<MIdle\n<S2026-12-22 09:41\n\nnotify\n<M Menu      Contacts\n"},
        {'i', "disp\n<MEnter number\n<i1\n"},
        {'m', "5551234"},
        {'B', std::string("\x03\x05", 2)},
        {'M', "<Z<RSettings\n<ZVolume\n<ZNetwork\n<ZPhone book\n<ZAbout\n"},
        {'p', "disp\n<MPIN\n<i1\n"},
        {'w', "disp\n<LCalling\n<M5551234\n\nnotify\n<M Hang up\n"},
        {'B', std::string("\x02\x01", 2)},
        {'T', "disp\n<MCall ended\n"},
    };
    return commands;
}

// Runs loop passes until nothing is left to do.
void pump() {
    for (int i = 0; i < 1000 && pandel::app_run_once(0) > 0; ++i) {
    }
}

// Packets the server sends back are read and dropped, so that its output
// queue never waits on this client.
void drain(int fd) {
    char buf[4096];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

int usage() {
    std::fprintf(stderr, "usage: pandel-footprint [-v] [-n commands] [-i picture-dir]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    long count = 10000;
    bool verbose = false;
    std::string pictures;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-v")
            verbose = true;
        else if (arg == "-n" && i + 1 < argc)
            count = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "-i" && i + 1 < argc)
            pictures = argv[++i];
        else
            return usage();
    }
    if (count < 0)
        return usage();

    // The measurements keep the original standard output; the server's
    // trace lines (one per frame written) would drown them. Its standard
    // output is line-buffered, as in the daemon.
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    if (!out)
        return 1;
    if (!verbose) {
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::string root = pandel::testing::make_temp_dir("pandel-footprint");
    if (root.empty()) {
        std::fprintf(out, "cannot create a device root\n");
        return 1;
    }
    int status = 1;
    {
        pandel::virtual_devices devs(root);
        // Nothing is kept per event: the simulated devices must not grow
        // while the server is being measured.
        devs.keep_events = false;
        devs.add_display_and_gpio();
        devs.add_keypad();
        std::error_code ec;
        if (!pictures.empty())
            for (const auto &entry : std::filesystem::directory_iterator(pictures, ec))
                if (entry.path().extension() == ".bmp")
                    std::filesystem::copy_file(
                        entry.path(), root + "/usr/etc/icon/" + entry.path().filename().string(),
                        std::filesystem::copy_options::overwrite_existing, ec);

        // A manual clock: the dimming and backlight timers run their course
        // as the commands go by, without waiting for them.
        pandel::manual_clock clock;
        pandel::set_clock(&clock);
        pandel::set_devices(&devs);
        pandel::app_init(argc, argv, nullptr, "pandel");

        std::vector<std::string> frames;
        for (const command &c : script())
            frames.push_back(pandel::testing::frame(c.byte, c.payload));
        const long round = static_cast<long>(frames.size());
        std::string socket_path = devs.resolve_path("/tmp/pandel.0");
        measurement results[4];
        constexpr long settled = 10000;
        int measured = 0;

        if (pandel::pandel_init() < 0) {
            std::fprintf(out, "pandel_init failed\n");
        } else {
            pump();
            results[measured++] = {"startup", 0, measure(), devs.frames_written()};

            int client = pandel::testing::connect_unix(socket_path);
            if (client < 0) {
                std::fprintf(out, "cannot connect to the server\n");
            } else {
                pump();
                long done = 0;
                for (; done < count; ++done) {
                    if (!pandel::testing::send_all(client,
                                                   frames[static_cast<std::size_t>(done % round)]))
                        break;
                    pump();
                    drain(client);
                    pandel::app_advance_clock(50);
                    if (done + 1 == round)
                        results[measured++] = {"round", round, measure(), devs.frames_written()};
                    if (done + 1 == settled && count > settled)
                        results[measured++] = {"settled", settled, measure(),
                                               devs.frames_written()};
                }
                if (done < count) {
                    std::fprintf(out, "the server stopped reading commands\n");
                } else {
                    results[measured++] = {"end", count, measure(), devs.frames_written()};
                    status = 0;
                }
                close(client);
            }
        }
        for (int i = 0; i < measured; ++i)
            report(out, results[i]);
        pandel::core_reset();
        pandel::set_devices(nullptr);
        pandel::set_clock(nullptr);
    }
    pandel::testing::remove_tree(root);
    std::fclose(out);
    return status;
}
