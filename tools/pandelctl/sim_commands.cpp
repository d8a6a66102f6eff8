// The sim commands, one row each. A row names its argument count; the
// function behind it sees the whole line (its own name first) and may
// assume the count is right.
#include "tools/pandelctl/commands.h"
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/sim.h"
#include "tools/replay/golden_frame.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace pandel::ctl {
namespace {

using words = std::vector<std::string>;
using sim_handler = int (*)(sim_context &ctx, const words &w, std::string &error);

// One table drives lookup, argument checks and usage texts. The counts leave out the command's own
// name, so a row with min_args 1 promises its handler that w[1] exists. Rows may share a handler,
// which then tells them apart by w[0].
struct sim_row {
    const char *name;
    const char *usage; // the arguments, for "NAME: usage: NAME USAGE"
    int min_args;
    int max_args;
    // Outside a script such a row is passed over, so the name ends as an unknown command rather
    // than a usage error.
    bool script_only;
    sim_handler run;
};

int sim_wait(sim_context &ctx, const words &w, std::string &error) {
    double seconds = w.size() == 2 ? std::atof(w[1].c_str()) : 10;
    if (!control_wait(ctx.control, seconds, -1, error))
        return exit_no_server;
    return 0;
}

// Waits for a boot other than the one last seen. The old number must be known before the link
// goes, so a context that has never connected does so first. A number remembered from a lost link
// is kept as it is, because connecting again could already reach the new boot and overwrite it.
int sim_wait_reboot(sim_context &ctx, const words &, std::string &error) {
    long old_boot = ctx.control.boot;
    if (ctx.control.fd < 0 && old_boot < 0) {
        if (!control_connect(ctx.control, error))
            return exit_no_server;
        old_boot = ctx.control.boot;
    }
    // Both kinds of connection belong to the boot that is ending. Later script lines open new
    // client connections on first use; the current client number stays as it was.
    ctx.control.drop();
    ctx.close_clients();
    if (!control_wait(ctx.control, 30, old_boot, error))
        return exit_failed;
    return 0;
}

// press, release and key: the control socket knows them by the same names.
int sim_key(sim_context &ctx, const words &w, std::string &error) {
    long code = 0;
    if (!parse_code(w[1], code, error))
        return exit_usage;
    std::string reply;
    bool lost = false;
    // The command word goes out as typed with the key as a decimal code, so a KEY that parses to
    // 35 sends "press 35". The exit status depends on the error's wording: without a link and with
    // "connect" in the text it is exit_no_server, while a refusal over a working link is
    // exit_failed.
    if (control_call(ctx.control, w[0] + " " + std::to_string(code), reply, error, &lost) < 0)
        return ctx.control.fd < 0 && error.find("connect") != std::string::npos ? exit_no_server
                                                                                : exit_failed;
    return 0;
}

// Both arguments are checked before the press, so a usage error leaves the keypad untouched.
int sim_hold(sim_context &ctx, const words &w, std::string &error) {
    long code = 0, ms = 0;
    if (!parse_code(w[1], code, error))
        return exit_usage;
    if (!parse_long(w[2], ms, 10) || ms < 0) {
        error = "hold: MS is a number of milliseconds";
        return exit_usage;
    }
    std::string reply;
    bool lost = false;
    if (control_call(ctx.control, "press " + std::to_string(code), reply, error) < 0)
        return exit_failed;
    // A virtual clock moves only when told to, so sleeping would not lengthen the hold there. MS
    // 1500 then sends "advance 1500" and goes straight on to the release; with any other clock
    // this thread really sleeps for 1.5 s.
    if (ctx.control.clock == "virtual") {
        if (control_call(ctx.control, "advance " + std::to_string(ms), reply, error) < 0)
            return exit_failed;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    // The release may find the server rebooting (a factory reset): lost.
    if (control_call(ctx.control, "release " + std::to_string(code), reply, error, &lost) < 0)
        return exit_failed;
    return 0;
}

int sim_advance(sim_context &ctx, const words &w, std::string &error) {
    long ms = 0;
    if (!parse_long(w[1], ms, 10) || ms < 0) {
        error = "advance: MS is a number of milliseconds";
        return exit_usage;
    }
    std::string reply;
    if (control_call(ctx.control, "advance " + std::to_string(ms), reply, error) < 0)
        return exit_failed;
    return 0;
}

int sim_time(sim_context &ctx, const words &, std::string &error) {
    std::string reply;
    if (control_call(ctx.control, "time", reply, error) < 0)
        return exit_failed;
    std::printf("%ld\n", field_of(reply, "time"));
    // Standard output is buffered when it goes to a pipe; the flush lets a reader see the value
    // while a script is still running.
    std::fflush(stdout);
    return 0;
}

int sim_state(sim_context &ctx, const words &, std::string &error) {
    std::string reply;
    if (control_call(ctx.control, "state", reply, error) < 0)
        return exit_failed;
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
    return 0;
}

int sim_snapshot(sim_context &ctx, const words &w, std::string &error) {
    long scale = 1;
    // Three words mean SCALE was given; with FILE alone the scale stays 1.
    if (w.size() == 3 && (!parse_long(w[2], scale, 10) || scale < 1 || scale > 16)) {
        error = "snapshot: SCALE is 1..16";
        return exit_usage;
    }
    std::string png;
    if (!fetch_snapshot(ctx, scale, png, error)) {
        error = "snapshot: " + error;
        return exit_failed;
    }
    // Opening truncates the file, so it comes after the fetch: a picture that never arrives leaves
    // an existing FILE as it was.
    std::ofstream out(w[1], std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // A stream that could not be opened stays failed through the write, so this test covers a bad
    // path as well.
    if (!out) {
        error = "snapshot: cannot write " + w[1] + ": " + std::strerror(errno);
        return exit_failed;
    }
    return 0;
}

// expect-display and expect-backlight: the panel as the server left it.
int sim_expect_power(sim_context &ctx, const words &w, std::string &error) {
    std::string reply;
    if (control_call(ctx.control, "state", reply, error) < 0)
        return exit_failed;
    std::string now;
    if (w[0] == "expect-display") {
        // Being off wins over the dot colour: on=0 gives "off" even with dot=17,17,17, which means
        // "dimmed" only while the panel is on. The watch command reads the same text in its
        // fetch_frame, so the two must change together.
        bool dimmed = reply.find("dot=17,17,17") != std::string::npos;
        now = field_of(reply, "on") == 0 ? "off" : dimmed ? "dimmed" : "on";
    } else {
        now = field_of(reply, "backlight") > 0 ? "on" : "off";
    }
    if (now != w[1]) {
        // Dropping the 7 characters of "expect-" leaves "display" or "backlight" for the message.
        error =
            "expected the " + w[0].substr(7) + " " + w[1] + ", it is " + now + " (" + reply + ")";
        return exit_failed;
    }
    return 0;
}

// Golden frames: the frame compared with the PNG, or with --update-frames
// written as the new golden PNG.
int sim_expect_frame(sim_context &ctx, const words &w, std::string &error) {
    std::string golden = w[1];
    // With frame_dir "tests/menu", "home.png" becomes "tests/menu/home.png"; a name starting with
    // a slash is used as written.
    if (!golden.empty() && golden[0] != '/' && !ctx.frame_dir.empty())
        golden = ctx.frame_dir + "/" + golden;
    std::string png;
    if (!fetch_snapshot(ctx, 1, png, error))
        return exit_failed;
    std::vector<std::uint8_t> bytes(png.begin(), png.end());
    if (ctx.update_frames)
        return replay::update_golden_frame(golden, bytes, error) < 0 ? exit_failed : 0;
    switch (replay::check_golden_frame(golden, bytes, error)) {
    case replay::frame_check::same:
        return 0;
    case replay::frame_check::differs:
        // Only a difference has a diff picture to show; a check that failed for another reason
        // adds no evidence.
        ctx.evidence.push_back(replay::diff_path_for(golden));
        return exit_failed;
    case replay::frame_check::failed:
        return exit_failed;
    }
    return exit_failed;
}

// client N: the lines that follow use the script's connection N (opened
// when it is first used, or by connect).
int sim_client(sim_context &ctx, const words &w, std::string &error) {
    long n = 0;
    if (!parse_long(w[1], n, 10) || n < 1 || n > 64) {
        error = "client: N is a number from 1 to 64, not \"" + w[1] + "\"";
        return exit_usage;
    }
    // Only the number changes here. The other connections stay open with their unread packets, and
    // the map entry is made when client() is next called.
    ctx.current = static_cast<int>(n);
    return 0;
}

int sim_connect(sim_context &ctx, const words &, std::string &error) {
    if (ctx.live)
        return live_lifecycle(ctx, true, error);
    // On a client that is already connected this does nothing, so a repeated connect comes down to
    // the sync below.
    if (!ctx.client().ensure(error))
        return exit_no_server;
    // The server takes the newest connection as the active one: it must
    // have accepted this one before a key is pressed.
    std::string reply;
    return control_call(ctx.control, "sync", reply, error) < 0 ? exit_failed : 0;
}

// The connection ends as a client that goes away: the next older client's
// screen comes back.
int sim_disconnect(sim_context &ctx, const words &, std::string &error) {
    if (ctx.live)
        return live_lifecycle(ctx, false, error);
    // Looked up with find, because client() would create an entry for a number that was never
    // used.
    auto it = ctx.clients.find(ctx.current);
    if (it == ctx.clients.end() || it->second.fd < 0) {
        error = "client " + std::to_string(ctx.current) + " is not connected";
        return exit_usage;
    }
    // Erasing the entry runs its destructor, which closes the socket, and discards packets not yet
    // read. The sync after it gives the server its turn to notice the close before the next line
    // runs.
    ctx.clients.erase(it);
    std::string reply;
    return control_call(ctx.control, "sync", reply, error) < 0 ? exit_failed : 0;
}

// Takes exactly one packet off the connection, whether or not it matches, and compares it whole. A
// script must therefore expect packets in the order they arrive.
int sim_expect(sim_context &ctx, const words &w, std::string &error) {
    std::string want;
    if (!unescape(w[1], want, error))
        return exit_usage;
    if (ctx.live)
        return live_expect(ctx, want, error);
    script_client &client = ctx.client();
    if (!client.ensure(error))
        return exit_no_server;
    packet p;
    int r = client_read_packet(client.fd, client.reader, p, 2000);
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

int sim_expect_none(sim_context &ctx, const words &, std::string &error) {
    if (ctx.live)
        return live_expect_none(ctx, error);
    script_client &client = ctx.client();
    if (!client.ensure(error))
        return exit_no_server;
    packet p;
    // A timeout of 0 looks only at what has already arrived. That is enough because the control
    // calls before it are answered only after the server's packets are out. A packet found here is
    // consumed even though the line fails.
    int r = client_read_packet(client.fd, client.reader, p, 0);
    if (r == 0)
        return 0;
    error = r > 0 ? "expected no packet, got " + show_bytes(packet_bytes(p))
                  : std::string(client_error());
    return exit_failed;
}

// mark [NAME]: a golden frame here, for a recording under way.
int sim_mark(sim_context &ctx, const words &w, std::string &error) {
    std::string reply;
    const std::string name = w.size() > 1 ? w[1] : "";
    // An empty refusal means the name is acceptable. The check also runs for a bare "mark", and a
    // refused name never reaches the server.
    error = replay::mark_name_refusal(name);
    if (!error.empty())
        return exit_usage;
    std::string line = name.empty() ? "mark" : "mark " + name;
    return control_call(ctx.control, line, reply, error) < 0 ? exit_failed : 0;
}

// The first row with a matching name is used, and sim_command searches here before the client
// subcommands, so a row hides a subcommand of the same name in scripts.
const sim_row sim_rows[] = {
    {"wait", "[SECONDS]", 0, 1, false, sim_wait},
    {"wait-reboot", "", 0, 0, false, sim_wait_reboot},
    {"press", "KEY", 1, 1, false, sim_key},
    {"release", "KEY", 1, 1, false, sim_key},
    {"key", "KEY", 1, 1, false, sim_key},
    {"hold", "KEY MS", 2, 2, false, sim_hold},
    {"advance", "MS", 1, 1, false, sim_advance},
    {"time", "", 0, 0, false, sim_time},
    {"state", "", 0, 0, false, sim_state},
    {"snapshot", "FILE [SCALE]", 1, 2, false, sim_snapshot},
    {"expect-display", "on|dimmed|off", 1, 1, true, sim_expect_power},
    {"expect-backlight", "on|off", 1, 1, true, sim_expect_power},
    {"connect", "", 0, 0, true, sim_connect},
    {"client", "N", 1, 1, true, sim_client},
    {"disconnect", "", 0, 0, true, sim_disconnect},
    {"expect-frame", "FILE.png", 1, 1, true, sim_expect_frame},
    {"mark", "[NAME]", 0, 1, false, sim_mark},
    {"expect", "PACKET", 1, 1, true, sim_expect},
    {"expect-none", "", 0, 0, true, sim_expect_none},
};

bool count_fits(std::size_t args, int min_args, int max_args) {
    return static_cast<int>(args) >= min_args && static_cast<int>(args) <= max_args;
}

// A client subcommand in a script, sent over the script's own connection.
int script_subcommand(sim_context &ctx, const subcommand &s, const words &w, std::string &error) {
    // The builder takes the arguments alone, unlike the sim handlers, which see the command name
    // first.
    words args(w.begin() + 1, w.end());
    if (!count_fits(args.size(), s.min_args, s.max_args)) {
        error = w[0] + ": usage: " + w[0] + " " + s.usage;
        return exit_usage;
    }
    std::string frame;
    // The frame is built before a connection is opened, so wrong arguments cost nothing, and live
    // clients are checked against the same bytes that would otherwise be sent.
    if (s.build(args, frame, error) < 0)
        return exit_usage;
    if (ctx.live)
        return live_command(ctx, frame, error);
    script_client &client = ctx.client();
    if (!client.ensure(error))
        return exit_no_server;
    if (client_send(client.fd, frame) < 0) {
        error = client_error();
        return exit_failed;
    }
    // A frame is not answered: a round trip on the control socket makes sure
    // the server has read it before the next line (the server handles its
    // sockets in turn, and every control answer waits for its packets).
    std::string reply;
    if (control_call(ctx.control, "sync", reply, error) < 0)
        return exit_failed;
    return 0;
}

} // namespace

// Works in two steps on one link: a reply line gives the picture's size in its png field, then
// that many raw bytes follow. The size is held against a limit for the scale, and a missing or
// zero size counts as a failure.
bool fetch_snapshot(sim_context &ctx, long scale, std::string &png, std::string &error) {
    std::string reply;
    if (control_call(ctx.control, "snapshot " + std::to_string(scale), reply, error) < 0)
        return false;
    long size = field_of(reply, "png");
    if (size <= 0 || !control_read_bytes(ctx.control, png, static_cast<std::size_t>(size),
                                         control_png_limit(static_cast<int>(scale)), 10000)) {
        error = ctx.control.refused.empty() ? "the picture did not arrive" : ctx.control.refused;
        // Picture bytes still on their way would be read as the answer to the next command, so the
        // link cannot be kept.
        ctx.control.drop();
        return false;
    }
    return true;
}

// False also for a name not in the table, so it does not tell a command usable everywhere from an
// unknown one.
bool sim_command_script_only(const std::string &name) {
    for (const auto &row : sim_rows)
        if (name == row.name)
            return row.script_only;
    return false;
}

// The line must hold at least one word, since w[0] is read unchecked. The sim table comes first;
// only a script goes on to the client subcommands.
int sim_command(sim_context &ctx, const words &w, bool in_script, std::string &error) {
    const std::string &cmd = w[0];
    for (const auto &row : sim_rows) {
        if (cmd != row.name || (row.script_only && !in_script))
            continue;
        if (!count_fits(w.size() - 1, row.min_args, row.max_args)) {
            // "hold 5" has one argument where two are needed and gives "hold: usage: hold KEY MS";
            // a command without arguments gets no trailing blank.
            error = cmd + ": usage: " + cmd + (row.usage[0] ? " " : "") + row.usage;
            return exit_usage;
        }
        return row.run(ctx, w, error);
    }
    if (!in_script) {
        error = "unknown sim command \"" + cmd + "\" (pandelctl sim --help)";
        return exit_usage;
    }
    const subcommand *s = find_subcommand(cmd);
    // A subcommand without a builder has no frame to send over a script's connection, so a script
    // treats it as unknown.
    if (!s || !s->build) {
        error = "unknown script command \"" + cmd + "\"";
        return exit_usage;
    }
    return script_subcommand(ctx, *s, w, error);
}

} // namespace pandel::ctl
