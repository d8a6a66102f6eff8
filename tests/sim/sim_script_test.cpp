// Scripted runs on the virtual clock: what a client author's own tests do
// with pandelctl sim run. Every time below is simulated; a run takes
// milliseconds of real time whatever it advances.
#include "tests/sim/sim_harness.h"
#include "server/keys.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace pandel::testing {
namespace {

class sim_script : public ::testing::Test {
  protected:
    sim_script() : sim(dir.path, {"--virtual-clock"}) {}
    run_result script(const std::string &text) { return sim.ctl({"sim", "run", "-"}, text); }

    temp_dir dir;
    sim_process sim;
};

TEST_F(sim_script, a_pending_letter_commits_after_exactly_1000_ms) {
    // Two taps of '2' give a pending 'a'. A third tap 999 ms later still
    // cycles it to 'b'; 1000 ms later the 'a' has been committed and the tap
    // starts a new letter.
    struct row {
        int pause_ms;
        const char *input;
    };
    for (const row &r : {row{999, "I0001b"}, row{1000, "I0002a2"}}) {
        run_result got = script("input \"disp\\n<MName\\n<i1\\n\"\n"
                                "method alphabet\n"
                                "key 82\n"
                                "expect K00012\n"
                                "key 82\n"
                                "expect K00012\n"
                                "advance " +
                                std::to_string(r.pause_ms) +
                                "\n"
                                "key 82\n"
                                "expect K00012\n"
                                "advance 1000\n"
                                "press 17\n"
                                "expect " +
                                r.input + "\n" + "expect-none\n");
        EXPECT_EQ(got.status, 0) << r.pause_ms << ": " << got.err;
        EXPECT_EQ(got.out, "-: 13 commands, 5 expectations met\n") << got.out;
    }
}

TEST_F(sim_script, the_idle_panel_dims_after_30_s_and_switches_off_30_s_later) {
    run_result got = script("connect\n"
                            "key 83\n"
                            "expect K00011\n"
                            "expect-display on\n"
                            "expect-backlight on\n"
                            "advance 29999\n"
                            "expect-display on\n"
                            "expect-backlight on\n"
                            "advance 1\n"
                            "expect-display dimmed\n"
                            "expect-backlight off\n"
                            "advance 29999\n"
                            "expect-display dimmed\n"
                            "advance 1\n"
                            "expect-display off\n"
                            "advance 600000\n"
                            "expect-display off\n"
                            "key 83\n"
                            "expect-display on\n"
                            "expect-backlight on\n");
    EXPECT_EQ(got.status, 0) << got.err;
}

TEST_F(sim_script, a_locked_panel_only_dims) {
    run_result got = script("display lock\n"
                            "key 83\n"
                            "advance 90000\n"
                            "expect-display dimmed\n"
                            "display unlock\n"
                            "advance 30000\n"
                            "expect-display dimmed\n"
                            "advance 30000\n"
                            "expect-display off\n");
    EXPECT_EQ(got.status, 0) << got.err;
}

TEST_F(sim_script, a_ten_second_hold_of_key_3_is_not_enough) {
    long boot = sim.state_field("boot");
    run_result got = script("connect\n"
                            "press 3\n"
                            "expect K0001h\n"
                            "advance 10000\n"
                            "release 3\n"
                            "expect-none\n");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(sim.state_field("boot"), boot);
    // Blank flash reads as all ones; no erase wrote its zeros.
    std::string flash = read_whole_file(sim.state + "/dev/fla5");
    ASSERT_EQ(flash.size(), 1u << 20);
    EXPECT_EQ(flash.find_first_not_of('\xff'), std::string::npos);
}

TEST_F(sim_script, a_failed_expectation_names_its_line_and_exits_3) {
    run_result got = script("# a comment, then a blank line\n"
                            "\n"
                            "text \"disp\\n<MHi\\n\"\n"
                            "key 83\n"
                            "expect K00012\n"
                            "expect K00011\n");
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err, "-:5: expect K00012: expected K00012, got K00011\n");

    got = script("connect\nexpect K00011\n");
    EXPECT_EQ(got.status, 3);
    EXPECT_NE(got.err.find("-:2: expect K00011: expected K00011, got nothing"), std::string::npos)
        << got.err;

    got = script("advance soon\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find("-:1:"), std::string::npos) << got.err;
}

// Every key of the key table pressed and released by its name (a digit by
// its code: a number is always a code): each gives the packets of its
// characters, and nothing else; the function key last, before a digit.
TEST_F(sim_script, every_key_by_its_name_sends_its_characters) {
    std::string text = "text \"disp\\n<MHi\\n\"\n";
    int expectations = 0;
    auto expect_key = [&](unsigned char c) {
        if (c == 0)
            return;
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += std::string("expect \"K0001") + escaped + "\"\n";
        ++expectations;
    };
    for (const key_row &key : key_table) {
        // The function key last, with a digit after it.
        if (std::string_view(key.name) == "function")
            continue;
        // Quoted: # would start a comment.
        const bool digit = key.name[0] >= '0' && key.name[0] <= '9';
        const std::string word =
            digit ? std::to_string(key.code) : std::string("\"") + key.name + "\"";
        text += "press " + word + "\n";
        expect_key(key.press);
        text += "release " + word + "\n";
        expect_key(key.release);
    }
    text += "key function\nexpect K0001z\nkey 82\nexpect K0001g\nexpect-none\n";
    run_result got = script(text);
    EXPECT_EQ(got.status, 0) << got.err << text;
    EXPECT_NE(got.out.find(std::to_string(expectations + 3) + " expectations met"),
              std::string::npos)
        << got.out;
}

TEST_F(sim_script, the_trace_shows_each_command_and_packet_with_its_client) {
    run_result got = script("input \"disp\\n<MNo\\n<i1\\n\"\n"
                            "key 83\n"
                            "expect K00011\n");
    ASSERT_EQ(got.status, 0) << got.err;
    std::string log = sim.http_get("/api/state?log=0");
    // The script's connection is the first of this boot, active and primary.
    for (const char *line :
         {"client 1 connected (active 1, primary 1)",
          "client 1 command 'i' 0014 [active, primary] \\\"disp\\\\n<MNo\\\\n<i1\\\\n\\\"",
          "kbd 0x53 (press of key 83)", "client 1 packet 'K' 0001 [active, primary] \\\"1\\\""}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST(sim_script_real_clock, advance_needs_the_virtual_clock) {
    temp_dir dir;
    sim_process sim(dir.path, {});
    run_result got = sim.ctl({"sim", "advance", "1000"});
    EXPECT_EQ(got.status, 3);
    EXPECT_NE(got.err.find("--virtual-clock"), std::string::npos) << got.err;
}

} // namespace
} // namespace pandel::testing
