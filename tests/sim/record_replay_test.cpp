// A session in the simulator recorded with pandelctl sim record, then
// replayed on a fresh simulator: the same packets and the same frames, byte
// for byte, every time; and a changed screen fails at its golden frame.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pandel::testing {
namespace {

bool exists(const std::string &path) {
    return std::ifstream(path).good();
}

void write_text(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

long json_number(const std::string &json, const std::string &key) {
    std::smatch m;
    std::regex field("\"" + key + "\":([0-9]+)");
    return std::regex_search(json, m, field) ? std::stol(m[1]) : -1;
}

// The frames the supervisor received after frame `after`, once it has all
// that the server wrote.
std::vector<std::string> frames_since(sim_process &sim, long after, long &last) {
    long written = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        written = sim.state_field("frames");
        last = json_number(sim.http_get("/api/state"), "frame");
        if (last >= written || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> frames;
    for (long n = after + 1; n <= last; ++n)
        frames.push_back(sim.http_get("/frame.raw?n=" + std::to_string(n)));
    return frames;
}

// The session: a letter entry, a second client with a menu that takes the
// screen and gives it back when it goes, and the idle panel dimming, with
// three frames marked on the way.
const char session[] = "input \"disp\\n<MYour name\\n<i1\\n\"\n"
                       "method alphabet\n"
                       "key 82\n"
                       "key 82\n"
                       "advance 1000\n"
                       "key 66\n"
                       "mark name\n"
                       "advance 1000\n"
                       "key 17\n"
                       "client 2\n"
                       "menu \"Menu\\nCall log\\nContacts\"\n"
                       "key 98\n"
                       "mark menu\n"
                       "key 17\n"
                       "disconnect\n"
                       "mark back\n"
                       "advance 30000\n"
                       "client 1\n"
                       "expect-display dimmed\n";

TEST(record_replay, a_recorded_session_replays_exactly_fifty_times_and_a_changed_screen_fails) {
    temp_dir dir, recording_sim, replay_sim;
    const std::string script = dir.path + "/session.pdl";
    {
        sim_process sim(recording_sim.path, {"--virtual-clock"});
        background_program recorder(
            {PANDELCTL_BIN, "--socket", sim.socket, "sim", "record", script}, dir.path);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exists(script) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        run_result ran = sim.ctl({"sim", "run", "-"}, session);
        ASSERT_EQ(ran.status, 0) << ran.err;
        // Stopped at once: the recorder still takes in what the server has
        // done by then, the close of the session's client after its last
        // line included.
        kill(recorder.pid, SIGINT);
        run_result stopped = recorder.finish();
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_NE(stopped.out.find("3 golden frames"), std::string::npos) << stopped.out;
    }
    const std::string recorded = read_whole_file(script);
    const std::string tail = "expect-display dimmed\nclient 1\ndisconnect\n";
    EXPECT_TRUE(recorded.size() >= tail.size() &&
                recorded.compare(recorded.size() - tail.size(), tail.size(), tail) == 0)
        << "the recording ends with the client's close\n"
        << recorded;
    // What the recording holds: both clients' commands and packets.
    for (const char *line :
         {"client 1\nconnect\ninput \"disp\\n<MYour name\\n<i1\\n\"\n",
          "advance 1000\npress 66  # 5\n", "expect I0002a5\n",
          "client 2\nconnect\nmenu \"Menu\\nCall log\\nContacts\"\n", "expect C00011\n",
          "expect-frame menu.png\n", "disconnect\n", "advance 30000\nexpect-display dimmed\n"})
        EXPECT_NE(recorded.find(line), std::string::npos) << line << "\nin\n" << recorded;

    sim_process replay(replay_sim.path, {"--virtual-clock"});
    long last = 0;
    frames_since(replay, 0, last);
    std::vector<std::string> first;
    for (int round = 1; round <= 50; ++round) {
        SCOPED_TRACE("replay " + std::to_string(round));
        run_result r = replay.ctl({"sim", "run", script});
        ASSERT_EQ(r.status, 0) << r.err;
        long before = last;
        std::vector<std::string> frames = frames_since(replay, before, last);
        ASSERT_FALSE(frames.empty());
        for (const std::string &f : frames)
            ASSERT_EQ(f.size(), 61440u);
        if (round == 1) {
            first = frames;
            continue;
        }
        ASSERT_EQ(frames.size(), first.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            ASSERT_TRUE(frames[i] == first[i]) << "frame " << i + 1 << " of the replay differs";
    }

    // One character of the letter screen changed: the run stops at the
    // first golden frame it reaches, with the picture of the difference.
    std::string changed = recorded;
    changed.replace(changed.find("Your name"), 9, "Your nane");
    write_text(script, changed);
    run_result r = replay.ctl({"sim", "run", "--junit", dir.path + "/report.xml", script});
    EXPECT_EQ(r.status, 3);
    int line = 1;
    for (std::size_t at = 0; at < changed.find("expect-frame name.png"); ++at)
        line += changed[at] == '\n';
    EXPECT_NE(r.err.find(script + ":" + std::to_string(line) +
                         ": expect-frame name.png: the frame differs from " + dir.path +
                         "/name.png in "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(exists(dir.path + "/name.diff.png"));
    const std::string report = read_whole_file(dir.path + "/report.xml");
    EXPECT_NE(report.find("failures=\"1\""), std::string::npos) << report;
    EXPECT_NE(report.find("[[ATTACHMENT|" + dir.path + "/name.diff.png]]"), std::string::npos)
        << report;
}

} // namespace
} // namespace pandel::testing

namespace pandel::testing {
namespace {

// A recording started while a client is connected says so: what the client
// sent before is not in the script. One started with none says nothing.
TEST(record_replay, a_recording_started_with_a_client_connected_warns) {
    temp_dir dir, state;
    sim_process sim(state.path, {"--virtual-clock"});
    for (bool connected : {false, true}) {
        std::unique_ptr<background_program> client;
        if (connected) {
            // Connected once its screen is drawn.
            const long frames = sim.state_field("frames");
            client = std::make_unique<background_program>(
                std::vector<std::string>{PANDELCTL_BIN, "--socket", sim.socket, "text",
                                         "disp\\n<MEarly\\n", "+", "listen"},
                dir.path);
            for (int i = 0; i < 500 && sim.state_field("frames") == frames; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_NE(sim.state_field("frames"), frames);
        }
        const std::string script = dir.path + (connected ? "/late.pdl" : "/first.pdl");
        background_program recorder(
            {PANDELCTL_BIN, "--socket", sim.socket, "sim", "record", script}, dir.path);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exists(script) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(recorder.pid, SIGINT);
        run_result stopped = recorder.finish();
        ASSERT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_EQ(stopped.err.find("connected before the recording") != std::string::npos,
                  connected)
            << stopped.err;
        if (connected) {
            EXPECT_NE(stopped.err.find("note: 1 client was connected"), std::string::npos)
                << stopped.err;
        }
    }
}

} // namespace
} // namespace pandel::testing
