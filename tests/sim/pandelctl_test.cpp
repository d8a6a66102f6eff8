// pandelctl as a user runs it: against no server, with bad arguments, and
// for its main subcommands against a running pandel-sim.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace pandel::testing {
namespace {

// The binary's path goes in front of args, so a caller passes just what a user would type after
// the program name. No --socket is added here: a test that needs one puts it first in args or sets
// PANDEL_SOCKET through env.
run_result pandelctl(const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {PANDELCTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, "", 30000, env);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The names that must each answer --help and appear in the general help. The list is kept by hand,
// so a new subcommand is not covered until it is added here; sim has a check of its own.
const char *const subcommands[] = {
    "text",
    "full-text",
    "menu",
    "input",
    "masked-input",
    "full-input",
    "full-masked-input",
    "method",
    "value",
    "take-input",
    "give-input",
    "scroll",
    "mute",
    "volume",
    "pending",
    "wallpaper",
    "display",
    "send",
    "listen",
};

TEST(pandelctl, no_server_is_a_clear_message_and_status_2) {
    temp_dir dir;
    // The directory is fresh and nothing creates this path, so a connection to it has to fail.
    const std::string socket = dir.path + "/none.0";
    // Each row starts with --socket and its path, which makes args[2] the subcommand that a
    // failure below names.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--socket", socket, "text", "disp\\n<MHi\\n"},
             {"--socket", socket, "listen"},
             {"--socket", socket, "sim", "time"},
         }) {
        run_result r = pandelctl(args);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_TRUE(contains(r.err, "cannot connect to " + socket)) << r.err;
        EXPECT_TRUE(contains(r.err, "running")) << r.err;
        EXPECT_TRUE(contains(r.err, "PANDEL_SOCKET")) << r.err;
    }
    // The environment variable names the socket when --socket is not given.
    run_result r = pandelctl({"wallpaper"}, {"PANDEL_SOCKET=" + socket});
    // No argument carries the path this time, so finding it in the message shows that the variable
    // was read.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, socket)) << r.err;
}

TEST(pandelctl, every_subcommand_has_help) {
    run_result all = pandelctl({"--help"});
    EXPECT_EQ(all.status, 0);
    for (const char *name : subcommands) {
        run_result r = pandelctl({name, "--help"});
        EXPECT_EQ(r.status, 0) << name;
        // rfind with position 0 can match only at the very start, so this is a prefix test: a
        // warning or blank line ahead of the usage text would fail it.
        EXPECT_EQ(r.out.rfind(std::string("usage: pandelctl [--socket PATH] ") + name, 0), 0u)
            << r.out;
        // The two spaces before and the one after keep a longer name from standing in for a
        // shorter one: "  text " does not match inside "  full-text ".
        EXPECT_TRUE(contains(all.out, std::string("  ") + name + " ")) << name;
    }
    run_result sim = pandelctl({"sim", "--help"});
    EXPECT_EQ(sim.status, 0);
    for (const char *word : {"press", "release", "advance", "snapshot", "expect", "wait-reboot"})
        EXPECT_TRUE(contains(sim.out, word)) << word;
}

TEST(pandelctl, bad_arguments_are_refused_before_connecting) {
    // The socket does not exist: status 1 shows the check came first.
    struct row {
        std::vector<std::string> args;
        const char *message;
    };
    // The message is a fragment that has to occur somewhere in stderr. The doubled backslash is
    // C++ escaping: pandelctl receives a backslash and a q and must refuse that escape itself.
    // Some values sit just past the range their message gives, such as 60 against 1 to 59.
    const row rows[] = {
        {{"take-input", "60"}, "1 to 59"},
        {{"volume", "200"}, "volume is a level"},
        {{"method", "Alphabet"}, "alphabet or dtmf"},
        {{"display", "dim"}, "lock, unlock, on or off"},
        {{"mute", "maybe"}, "on or off"},
        {{"scroll", "x"}, "number of lines"},
        {{"text"}, "usage: pandelctl text SCREEN"},
        {{"text", "disp\\q"}, "unknown escape"},
        {{"value", std::string(188, '1')}, "longer than the input field"},
        {{"listen", "+", "wallpaper"}, "listen must be the last"},
        {{"frobnicate"}, "unknown command"},
        {{"sim", "press", "200"}, "0 to 127"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"--socket", "/nonexistent/p.0"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = pandelctl(args);
        // Status 1 is for bad arguments and 2 for a failed connection, so a check moved behind the
        // connect would show up here as a 2.
        EXPECT_EQ(got.status, 1) << r.message << ": " << got.err;
        EXPECT_TRUE(contains(got.err, r.message)) << got.err;
    }
}

TEST(pandelctl, screen_lines_without_a_markup_code_are_warned_about) {
    // No server: the warning comes from reading the text, before connecting.
    struct row {
        std::vector<std::string> args;
        const char *warning; // nullptr: none
    };
    const row rows[] = {
        {{"text", "disp\\nHello world\\n"},
         "screen line 1 \"Hello world\" lacks a markup code (<L, <M or <S): the server takes "
         "\"He\" for one and shows \"llo world\""},
        {{"input", "disp\\n<MDial\\n<i1\\nnotify\\nOK\\n"}, "screen line 2 \"OK\" lacks"},
        {{"full-text", "disp\\n<XHi\\n"}, "unknown markup code \"<X\""},
        {{"text", "Hello"}, "does not begin with disp, notify or <i: the server ignores all"},
        {{"menu", "Menu\\n<ZOne\\n<QTwo"}, "menu line 3 \"<QTwo\" has the unknown markup code"},
        {{"text", "disp\\n<MHi\\n\\nnotify\\n<S \\n"}, nullptr},
        {{"masked-input", "disp\\n<LPIN\\n<i1\\n"}, nullptr},
        {{"menu", "Menu\\nCall log\\n<Z<RContacts"}, nullptr},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"--socket", "/nonexistent/p.0"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result got = pandelctl(args);
        // The status is that of the failed connection, which shows that the warning did not stop
        // the command: it went on and tried to connect.
        EXPECT_EQ(got.status, 2) << got.err;
        if (r.warning)
            EXPECT_TRUE(contains(got.err, "pandelctl: warning: ") && contains(got.err, r.warning))
                << got.err;
        else
            EXPECT_FALSE(contains(got.err, "warning")) << got.err;
    }
}

// Each test gets a fixture object of its own, and with it a new directory and a new simulator, so
// frame counts and panel state do not carry over between tests. Rows looped over inside one test
// do share the simulator.
class pandelctl_on_sim : public ::testing::Test {
  protected:
    pandelctl_on_sim() : sim(dir.path, {"--virtual-clock"}) {}

    // Waits until the server has written more than `frames` frames.
    bool wait_for_frames(long frames) {
        // Up to 500 looks with 10 ms between them, so at least five seconds before giving up. The
        // comparison is strict: to wait for n new frames, pass the old count plus n - 1. Running
        // out of time returns false and leaves it to the caller whether the test stops or goes on.
        for (int i = 0; i < 500; ++i) {
            if (sim.state_field("frames") > frames)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // pandelctl ARGS... + listen, left running until its packets are in.
    std::unique_ptr<background_program> listener(std::vector<std::string> args) {
        // The socket is supplied here, so args starts at the subcommand. The program runs beside
        // the test, which can press keys meanwhile and then call finish() for the status and
        // output.
        std::vector<std::string> argv = {PANDELCTL_BIN, "--socket", sim.socket};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<background_program>(argv, dir.path);
    }

    // Must stay declared before sim, which is constructed from dir.path. Members are built in this
    // order and destroyed in reverse, so the directory also outlasts the simulator.
    temp_dir dir;
    sim_process sim;
};

TEST_F(pandelctl_on_sim, a_warned_screen_is_still_sent) {
    // Taken before the command runs: read afterwards, the count could already include the new
    // frame, and the wait would run out.
    long frames = sim.state_field("frames");
    run_result r = pandelctl({"--socket", sim.socket, "text", "disp\\nHello world\\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "lacks a markup code")) << r.err;
    EXPECT_TRUE(wait_for_frames(frames)) << "the screen was not drawn";
}

// A screen, then listen: the packets of the keys pressed on the simulator
// are printed one a line, and listen stops at the first of the type asked.
TEST_F(pandelctl_on_sim, a_screen_and_listen_print_the_packets_of_its_keys) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        long redraws; // frames the screen takes before the keys come
        std::vector<std::vector<std::string>> keys;
        const char *printed;
    } rows[] = {
        // '#' ends the field: the input, and no key packet for it.
        {"an input screen",
         {"input", "disp\\n<MDial\\n<i1\\n", "+", "listen", "--until", "I", "--timeout", "10000"},
         1,
         {{"sim", "key", "83"}, {"sim", "key", "82"}, {"sim", "key", "33"}},
         "K00011\nK00012\nI000212\n"},
        // The menu, then the scroll's redraw; 'S' chooses the line below.
        {"a menu scrolled by one",
         {"menu", "Menu\\nOne\\nTwo\\nThree", "+", "scroll", "1", "+", "listen", "--until", "C",
          "--timeout", "10000"},
         2,
         {{"sim", "press", "17"}},
         "C00012\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        long frames = sim.state_field("frames");
        auto l = listener(row.args);
        // Keys pressed before the last redraw could meet the wrong screen. For the menu row, with
        // 2 redraws and a count of 10 beforehand, this waits for more than 11, that is for frame
        // 12.
        ASSERT_TRUE(wait_for_frames(frames + row.redraws - 1)); // the screen is up
        for (const auto &key : row.keys)
            EXPECT_EQ(sim.ctl(key).status, 0);
        run_result r = l->finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, row.printed);
    }
}

TEST_F(pandelctl_on_sim, menu_follow_moves_the_selection_with_the_arrows) {
    // A line of more than 26 characters takes two rows, so two steps of 't'.
    struct step {
        long code;
        long redraws; // frames pandelctl's answer writes: scroll 1, menu + scroll 2
    };
    struct row {
        const char *name;
        const char *menu;
        std::vector<step> arrows; // then OK
        const char *packets;
    };
    // The last digit of the C packet is the chosen line, the title not counted. Down, down, up
    // goes 1, 2, 3, 2 and gives C00012. An up that lands below the first line takes two frames,
    // one that lands on the first line takes one. At the last line a down still prints its key
    // packet, but the selection stays and nothing is redrawn.
    const row rows[] = {
        {"down, down, up, OK",
         "Menu\\nOne\\nTwo\\nThree",
         {{98, 1}, {98, 1}, {97, 2}},
         "K0001w\nK0001w\nK0001W\nC00012\n"},
        {"up to the first line",
         "Menu\\nOne\\nTwo",
         {{98, 1}, {97, 1}},
         "K0001w\nK0001W\nC00011\n"},
        {"down past a long line",
         "Menu\\nThe line that takes two rows\\nTwo\\nThree",
         {{98, 1}},
         "K0001w\nC00012\n"},
        {"down at the last line stays",
         "Menu\\nOne\\nTwo",
         {{98, 1}, {98, 0}},
         "K0001w\nK0001w\nC00012\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        long frames = sim.state_field("frames");
        auto l = listener({"menu", r.menu, "--follow"});
        ASSERT_TRUE(wait_for_frames(frames));
        for (const auto &arrow : r.arrows) {
            // The press writes one frame, pandelctl's answer its redraws once
            // it has read the packet; the next key waits for all of them.
            frames = sim.state_field("frames");
            EXPECT_EQ(sim.ctl({"sim", "press", std::to_string(arrow.code)}).status, 0);
            // With the strict comparison this waits for redraws + 1 frames: the one from the press
            // and those of the answer. For a step with 0 redraws the press's own frame is enough.
            EXPECT_TRUE(wait_for_frames(frames + arrow.redraws));
            EXPECT_EQ(sim.ctl({"sim", "release", std::to_string(arrow.code)}).status, 0);
        }
        EXPECT_EQ(sim.ctl({"sim", "press", "17"}).status, 0);
        run_result got = l->finish();
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.packets);
        // The next row uses the same simulator and presses this key again, so it is let go first.
        EXPECT_EQ(sim.ctl({"sim", "release", "17"}).status, 0);
    }
}

// The number of upper half blocks on each line of watch's picture.
std::vector<std::size_t> blocks_per_line(const std::string &picture) {
    std::vector<std::size_t> counts;
    std::size_t start = 0;
    while (start < picture.size()) {
        std::size_t end = picture.find('\n', start);
        // A last line without a newline still counts. A newline at the very end adds no empty
        // line, because start then equals the size and the loop stops; an empty picture gives an
        // empty vector.
        if (end == std::string::npos)
            end = picture.size();
        std::size_t n = 0;
        // The three bytes are the UTF-8 form of the block, so the search steps on by 3. When there
        // is no further block, find returns npos, which is larger than end and so ends the loop as
        // well.
        for (std::size_t at = picture.find("\xe2\x96\x80", start); at < end;
             at = picture.find("\xe2\x96\x80", at + 3))
            ++n;
        counts.push_back(n);
        start = end + 1;
    }
    return counts;
}

TEST_F(pandelctl_on_sim, watch_draws_the_panel_and_sends_the_keys_typed) {
    EXPECT_EQ(sim.ctl({"display", "off"}).status, 0);
    // The command's return does not mean the panel is dark yet, so its state is polled, for about
    // two seconds at least.
    for (int i = 0; i < 200 && sim.state_field("on") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A dark panel: 64 lines of 160 cells, all black on black.
    run_result dark = sim.ctl({"watch", "--once", "--size", "full"});
    ASSERT_EQ(dark.status, 0) << dark.err;
    // A cell shows two pixels, one above the other, in its foreground and background colours, so
    // 64 lines are enough for the panel's 128 rows.
    EXPECT_EQ(blocks_per_line(dark.out), std::vector<std::size_t>(64, 160));
    // Every black foreground and background code is cut from a copy of the picture. A colour code
    // still found afterwards must be some other colour, which a dark panel may not have.
    std::string colours = dark.out;
    for (const char *black : {"\x1b[38;2;0;0;0m", "\x1b[48;2;0;0;0m"})
        for (auto at = colours.find(black); at != std::string::npos; at = colours.find(black))
            colours.erase(at, std::string(black).size());
    EXPECT_EQ(colours.find("\x1b[38;2;"), std::string::npos);
    EXPECT_EQ(colours.find("\x1b[48;2;"), std::string::npos);

    // Lit, at half size: 32 lines of 80, and colour in them.
    EXPECT_EQ(sim.ctl({"display", "on"}).status, 0);
    for (int i = 0; i < 200 && sim.state_field("on") != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run_result lit = sim.ctl({"watch", "--once", "--size", "half"});
    ASSERT_EQ(lit.status, 0) << lit.err;
    EXPECT_EQ(blocks_per_line(lit.out), std::vector<std::size_t>(32, 80));
    EXPECT_NE(lit.out.find("\x1b[38;2;"), lit.out.rfind("\x1b[38;2;0;0;0m"));

    // Keys typed, here from a pipe, reach the keypad and so the client.
    long frames = sim.state_field("frames");
    auto l = listener(
        {"input", "disp\\n<MDial\\n<i1\\n", "+", "listen", "--until", "I", "--timeout", "10000"});
    // The input screen has to be up before anything is typed, or the digits would not go into its
    // field.
    ASSERT_TRUE(wait_for_frames(frames));
    // Without --once, watch runs until its input ends, and it must then leave with status 0. The
    // packets expected below are the same ones that sim key 83, 82 and 33 produce in the listen
    // test.
    run_result typed = sim.ctl({"watch", "--size", "half"}, "12#");
    EXPECT_EQ(typed.status, 0) << typed.err;
    run_result r = l->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "K00011\nK00012\nI000212\n");

    // A size that is not known is a bad argument, with the same status 1 as the others.
    EXPECT_EQ(sim.ctl({"watch", "--size", "big"}).status, 1);
}

TEST_F(pandelctl_on_sim, watch_takes_the_size_that_fits_the_terminals_width_and_height) {
    struct row {
        const char *columns, *lines;
        std::size_t cells, rows; // of the picture
    };
    // Full size needs 160 columns and 64 lines together. 170 by 40 has the width but not the
    // height, 150 by 100 the height but not the width, and both fall back to half. Variables that
    // are set but empty count as not known.
    const row rows[] = {
        {"170", "40", 80, 32},  // wide but short: half
        {"150", "100", 80, 32}, // tall but narrow: half
        {"160", "64", 160, 64}, // the panel exactly: full
        {"", "", 160, 64},      // not known: full
    };
    for (const row &r : rows) {
        const std::vector<std::string> env = {std::string("COLUMNS=") + r.columns,
                                              std::string("LINES=") + r.lines};
        run_result got =
            run_program({PANDELCTL_BIN, "--socket", sim.socket, "watch", "--once"}, "", 30000, env);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(blocks_per_line(got.out), std::vector<std::size_t>(r.rows, r.cells))
            << r.columns << " x " << r.lines;
    }
}

TEST_F(pandelctl_on_sim, listen_gives_up_after_its_timeout) {
    run_result r = sim.ctl({"listen", "--until", "I", "--timeout", "200"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "timed out")) << r.err;
}

TEST_F(pandelctl_on_sim, screens_icons_and_display_power_reach_the_panel) {
    long frames = sim.state_field("frames");
    run_result r = sim.ctl({"text", "disp\\n<MHello\\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(wait_for_frames(frames));

    // Each status-icon command writes the frame once.
    frames = sim.state_field("frames");
    r = sim.ctl({"volume", "3", "+", "mute", "on", "+", "pending", "on"});
    EXPECT_EQ(r.status, 0) << r.err;
    // More than frames + 2 means three new frames, one for each of the commands joined by + in the
    // single run above.
    ASSERT_TRUE(wait_for_frames(frames + 2));

    EXPECT_EQ(sim.ctl({"display", "off"}).status, 0);
    for (int i = 0; i < 200 && sim.state_field("on") != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above also ends when its tries run out, so the state is checked once more here to
    // report that case.
    EXPECT_EQ(sim.state_field("on"), 0);
    EXPECT_EQ(sim.ctl({"display", "on"}).status, 0);
    for (int i = 0; i < 200 && sim.state_field("on") != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.state_field("on"), 1);
    EXPECT_TRUE(contains(sim.ctl({"sim", "state"}).out, "dot=171,74,203"));

    // The same through PANDEL_SOCKET instead of --socket.
    r = run_program({PANDELCTL_BIN, "send", "W"}, "", 30000, {"PANDEL_SOCKET=" + sim.socket});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(pandelctl_on_sim, snapshot_is_a_png_of_the_scaled_panel) {
    const std::string file = dir.path + "/shot.png";
    run_result r = sim.ctl({"sim", "snapshot", file, "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string png = read_whole_file(file);
    // The reads below go up to byte 23, so a shorter file has to stop the test here.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // PNG stores its numbers with the highest byte first. The casts matter where char is signed: a
    // byte of 0x80 or more would otherwise be widened as a negative number and spoil the bits
    // above it. The bytes 0, 0, 1, 64 give 256 + 64 = 320.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    // The width starts at byte 16, after the 8-byte signature and the chunk's 4-byte length and
    // 4-byte type, and the height follows at 20. At scale 2 the panel of 160 by 128 becomes 320 by
    // 256.
    EXPECT_EQ(be32(16), 320); // width and height of the IHDR chunk
    EXPECT_EQ(be32(20), 256);
}

} // namespace
} // namespace pandel::testing
