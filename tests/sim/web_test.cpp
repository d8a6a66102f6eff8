// The simulator's page server as a browser, a tool and a hostile local
// program see it: one simulator per port, requests only from the page
// itself, every size and wait bounded, and the page served throughout.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include "sim/web_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace pandel::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test a simulator of its own on the virtual clock and talks to it over plain sockets,
// so that a test controls every byte and pause of a request. Refusals are judged twice: by the
// status and reason in the answer, and by the number of key records in the trace, which shows
// whether a refused request still had an effect.
class web : public ::testing::Test {
  protected:
    web() : sim(dir.path, {"--virtual-clock"}) {}

    std::string host() const { return "127.0.0.1:" + std::to_string(sim.port); }
    // The head is the request line and whole header lines, each with its own line end; the blank
    // line is added here. Connection: close is needed because http_exchange reads until the server
    // closes. No Content-Length is added, so a caller with a body has to put it in the head.
    http_answer request(const std::string &head, const std::string &body = "") {
        return http_exchange(sim.port, head + "Connection: close\r\n\r\n" + body);
    }
    // The number of keypad bytes the trace has seen.
    std::size_t keys_in_trace() {
        std::string trace = sim.http_get("/api/trace");
        std::size_t n = 0;
        // Presses and releases are both records of this kind, so one key sent through /api/key
        // raises the count by two.
        for (std::size_t at = trace.find("\"kind\":\"key\""); at != std::string::npos;
             at = trace.find("\"kind\":\"key\"", at + 1))
            ++n;
        return n;
    }
    bool page_answers() {
        http_answer a = request("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
        return a.status == 200 && a.body.find("<title>pandel-sim</title>") != std::string::npos;
    }

    // The directory is declared before the simulator that lives in it: it is made first and
    // removed only after the simulator's destructor has run.
    temp_dir dir;
    sim_process sim;
};

TEST_F(web, a_second_simulator_on_the_same_port_stops_at_once_naming_the_port) {
    const std::string port = std::to_string(sim.port);
    // The state directory and socket differ from the first simulator's, so the port is the only
    // thing the two can collide on.
    run_result second = run_program({PANDEL_SIM_BIN, "--state", dir.path + "/other", "--socket",
                                     dir.path + "/q.0", "--port", port},
                                    "", 10000);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("port " + port + " on 127.0.0.1 is in use"), std::string::npos)
        << second.err;
    // Stopped before it made a state directory, and the first one still
    // serves every request.
    EXPECT_NE(access((dir.path + "/other").c_str(), F_OK), 0);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(page_answers()) << "request " << i;
}

TEST_F(web, only_requests_for_the_loopback_host_from_the_page_or_a_tool_are_served) {
    const std::string port = std::to_string(sim.port);
    // A complete key request except for any word on where it comes from. The rows add Origin or
    // X-Pandel-Client to it, so their outcomes differ by those headers alone.
    const std::string key = "POST /api/key?code=83 HTTP/1.1\r\nHost: " + host() + "\r\n";
    struct row {
        const char *name;
        std::string head;
        int status;
        const char *says; // part of the answer's body
    };
    const std::vector<row> rows = {
        {"another host name (DNS rebinding)",
         "GET /api/state HTTP/1.1\r\nHost: rebind.example:" + port + "\r\n", 403, "Host header"},
        {"the right name, another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n", 403,
         "Host header"},
        {"no Host header", "GET / HTTP/1.1\r\n", 403, "Host header"},
        {"a form from another site", key + "Origin: http://evil.example\r\n", 403,
         "X-Pandel-Client"},
        {"another site saying it is a tool",
         key + "Origin: http://evil.example\r\nX-Pandel-Client: 1\r\n", 403, "X-Pandel-Client"},
        {"a page of another port on this host", key + "Origin: http://127.0.0.1:1\r\n", 403,
         "X-Pandel-Client"},
        {"a POST that says nothing of where it is from", key, 403, "X-Pandel-Client"},
        {"the page itself", key + "Origin: http://" + host() + "\r\n", 200, "ok time="},
        {"a tool", key + "X-Pandel-Client: test\r\n", 200, "ok time="},
        {"the page under the name localhost",
         "POST /api/key?code=83 HTTP/1.1\r\nHost: localhost:" + port +
             "\r\nOrigin: http://localhost:" + port + "\r\n",
         200, "ok time="},
    };
    // Nor may another site frame the page or embed what it serves.
    http_answer page = request("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    // The line ends on both sides make this match a whole header line with exactly this value.
    EXPECT_NE(page.head.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << page.head;
    EXPECT_NE(page.head.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"),
              std::string::npos);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Counted anew for each row, since the accepted rows before it have added records of their
        // own.
        std::size_t keys = keys_in_trace();
        http_answer a = request(r.head);
        EXPECT_EQ(a.status, r.status) << a.raw;
        EXPECT_NE(a.body.find(r.says), std::string::npos) << a.body;
        if (r.status == 403)
            EXPECT_EQ(keys_in_trace(), keys) << "a refused request pressed a key";
        else
            EXPECT_EQ(keys_in_trace(), keys + 2) << "a key is a press and a release";
    }
}

TEST_F(web, malformed_and_oversized_requests_are_refused_with_a_reason) {
    // Carries the right host and the tool's header, so that a row is refused for its own defect
    // and not with the 403 of the origin checks.
    const std::string h = "Host: " + host() + "\r\nX-Pandel-Client: 1\r\n";
    struct row {
        const char *name;
        std::string head;
        std::string body;
        int status;
        const char *says;
    };
    // The first row announces its 800 MB and sends none of it, so the refusal has to come from the
    // header alone. Other rows sit just past a limit: 4097 bytes against 4096, and key code 128
    // against 127.
    const std::vector<row> rows = {
        {"an 800 MB body announced",
         "POST /api/key?code=83 HTTP/1.1\r\n" + h + "Content-Length: 800000000\r\n", "", 413,
         "body is over 4096 bytes"},
        {"a body one byte over",
         "POST /api/key?code=83 HTTP/1.1\r\n" + h + "Content-Length: 4097\r\n",
         std::string(4097, 'x'), 413, "body is over 4096 bytes"},
        {"headers over 8 KiB",
         "GET / HTTP/1.1\r\n" + h + "X-Padding: " + std::string(9000, 'p') + "\r\n", "", 413,
         "headers are over 8192 bytes"},
        {"a chunked body",
         "POST /api/key?code=83 HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n", "0\r\n\r\n",
         501, "Content-Length"},
        {"a bodyless POST without its parameter", "POST /api/key HTTP/1.1\r\n" + h, "", 400,
         "code 0..127"},
        {"not a request line", "HELLO\r\n" + h, "", 400, "request line"},
        {"a method that is not served", "PUT / HTTP/1.1\r\n" + h, "", 405, "GET and POST"},
        {"a preflight from another site",
         "OPTIONS /api/key HTTP/1.1\r\n" + h + "Origin: http://evil.example\r\n", "", 405,
         "GET and POST"},
        {"a key code out of range", "POST /api/key?code=128 HTTP/1.1\r\n" + h, "", 400,
         "code 0..127"},
        {"a frame that is not kept", "GET /frame.png?n=999999 HTTP/1.1\r\n" + h, "", 404,
         "no such frame"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::size_t keys = keys_in_trace();
        http_answer a = request(r.head, r.body);
        EXPECT_EQ(a.status, r.status) << a.raw.substr(0, 300);
        EXPECT_NE(a.body.find(r.says), std::string::npos) << a.body;
        // Several rows are otherwise valid presses of key 83, so an unchanged count shows they
        // were refused before the key was sent.
        EXPECT_EQ(keys_in_trace(), keys);
    }
    // A small form body is read like the query.
    http_answer form =
        request("POST /api/key HTTP/1.1\r\n" + h +
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n",
                "code=83");
    EXPECT_EQ(form.status, 200) << form.raw;
}

TEST_F(web, a_slow_sender_is_cut_off_while_the_page_is_served) {
    int slow = http_connect(sim.port);
    ASSERT_GE(slow, 0);
    // Idle connections by the hundred hold nothing up either.
    std::vector<int> idle;
    // These connections count towards the simulator's cap along with the slow one and the page's
    // own. The cap has to stay above their sum, or page_answers would meet the 503 of the
    // connection cap test.
    for (int i = 0; i < 200; ++i)
        idle.push_back(http_connect(sim.port));
    // With a five-digit port this is 111 bytes, so at 100 ms or more a byte it needs about 11 s.
    // That is well past the 5 s the simulator allows and also past the 8 s this loop runs.
    const std::string head =
        "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: " + std::string(60, 's') + "\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    std::string answer;
    std::size_t sent = 0;
    // One byte every 100 ms: the request would take seconds to arrive.
    while (std::chrono::steady_clock::now() - start < 8s) {
        // A byte counts as sent only when the kernel took it. MSG_NOSIGNAL turns a write to a
        // connection the simulator has closed into an error; without it, SIGPIPE would end the
        // whole test program.
        if (sent < head.size() && ::send(slow, head.data() + sent, 1, MSG_NOSIGNAL) == 1)
            ++sent;
        EXPECT_TRUE(page_answers());
        // This read also sets the pace: while the connection stays open and silent it lasts its
        // full 100 ms.
        answer += http_read_all(slow, 100);
        if (answer.find("\r\n\r\n") != std::string::npos)
            break;
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(http_parse(answer).status, 408) << answer;
    EXPECT_NE(answer.find("did not arrive within 5 s"), std::string::npos);
    // The slow connection was opened before the clock was read, so the time measured here can fall
    // short of the simulator's 5 s; the bound leaves a second for that.
    EXPECT_GE(took, 4s);
    EXPECT_LT(sent, head.size()) << "cut off before the request was whole";
    ::close(slow);
    for (int fd : idle)
        ::close(fd);
}

TEST_F(web, connections_over_the_cap_are_turned_away_and_the_page_comes_back) {
    std::vector<int> held;
    // These connections send nothing; being open is enough to use up the cap.
    for (std::size_t i = 0; i < sim::connection_limit; ++i)
        held.push_back(http_connect(sim.port));
    int extra = http_connect(sim.port);
    // The extra connection sends no request either, so the 503 is given on connecting and not in
    // answer to a request.
    http_answer over = http_parse(http_read_all(extra, 2000));
    ::close(extra);
    EXPECT_EQ(over.status, 503);
    EXPECT_NE(over.body.find("too many connections"), std::string::npos);
    for (int fd : held)
        ::close(fd);
    bool back = false;
    // The simulator notices the closed connections some time after close returns here, so the page
    // is tried up to 100 times, 20 ms apart, instead of once.
    for (int i = 0; i < 100 && !back; ++i) {
        back = page_answers();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(back);
}

TEST_F(web, the_event_stream_pushes_the_state_and_each_new_record) {
    int stream = http_connect(sim.port);
    ASSERT_GE(stream, 0);
    std::string get = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    ASSERT_EQ(::send(stream, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    // The stream stays open, so this read ends by its timeout and returns what has arrived so far.
    std::string got = http_read_all(stream, 300);
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("event: state\ndata: {"), std::string::npos);
    // No key has been pressed yet. This makes sure the key records found further down come from
    // the press below and not from a backlog.
    EXPECT_EQ(got.find("\"kind\":\"key\""), std::string::npos);
    // The key goes over a second connection while the stream stays open, so its records can reach
    // the stream only by being pushed.
    http_answer key =
        request("POST /api/key?code=66 HTTP/1.1\r\nHost: " + host() + "\r\nX-Pandel-Client: 1\r\n");
    ASSERT_EQ(key.status, 200);
    got = http_read_all(stream, 500);
    // Key 66 is 0x42, and its release has the high bit set: 0x80 | 0x42 is 0xc2.
    EXPECT_NE(got.find("\"line\":\"kbd 0x42 (press of key 66)\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"line\":\"kbd 0xc2 (release of key 66)\""), std::string::npos);
    ::close(stream);
}

// A page that reconnects names the last record it has; it gets what came
// after that and not the backlog again.
TEST_F(web, a_stream_resumed_after_the_newest_record_replays_nothing) {
    // One key leaves two records, a press and a release, so the backlog has a newest record and
    // one before it to resume from.
    http_answer key =
        request("POST /api/key?code=66 HTTP/1.1\r\nHost: " + host() + "\r\nX-Pandel-Client: 1\r\n");
    ASSERT_EQ(key.status, 200);
    // What a stream opened after `headers` sends within a moment.
    auto stream = [this](const std::string &headers) {
        int fd = http_connect(sim.port);
        std::string get = "GET /api/events HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n";
        EXPECT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(get.size()));
        std::string got = http_read_all(fd, 500);
        ::close(fd);
        return got;
    };
    auto record_ids = [](const std::string &got) {
        std::vector<long> ids;
        // The match starts at the line end, and the five characters of the pattern are skipped to
        // reach the number; atol stops at the end of its line.
        for (std::size_t at = got.find("\nid: "); at != std::string::npos;
             at = got.find("\nid: ", at + 1))
            ids.push_back(std::atol(got.c_str() + at + 5));
        return ids;
    };
    // Without a Last-Event-ID the stream starts with the backlog, and its last id is taken as the
    // newest.
    const std::vector<long> all = record_ids(stream(""));
    ASSERT_FALSE(all.empty());
    const long newest = all.back();

    const std::string resumed = stream("Last-Event-ID: " + std::to_string(newest) + "\r\n");
    EXPECT_NE(resumed.find("event: state\n"), std::string::npos) << resumed;
    EXPECT_EQ(record_ids(resumed), std::vector<long>{}) << resumed;
    // Naming the record before the newest brings back exactly the newest. Together with the empty
    // replay above, this shows that the named record itself is left out and the one after it is
    // not lost.
    const std::string one_back = stream("Last-Event-ID: " + std::to_string(newest - 1) + "\r\n");
    EXPECT_EQ(record_ids(one_back), std::vector<long>{newest});
}

// A tool that takes its answer slowly is not cut off with the request's
// time: it has 30 s more to read it. Here it reads 12 s after its request.
TEST_F(web, an_answer_taken_late_arrives_whole) {
    const std::string h = "Host: " + host() + "\r\nX-Pandel-Client: 1\r\n";
    // Some hundred kilobytes of trace, far more than the sockets hold.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(request("POST /api/key?code=83 HTTP/1.1\r\n" + h).status, 200);
    // The socket is made by hand because http_connect returns one already connected, while the
    // buffer and segment sizes have to be set before the connection is negotiated.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // A small window in small segments: the kernel on either side then
    // holds a few tens of KiB of the answer, and the rest waits in the
    // simulator.
    const int small = 4096, segment = 536;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(sim.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string get = "GET /api/trace HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    // Twelve seconds is past the 5 s a request may take to arrive and well within the 30 s for
    // reading the answer, so a simulator applying the first limit to the answer would cut it here.
    std::this_thread::sleep_for(12s);
    http_answer a = http_parse(http_read_all(fd, 10000));
    ::close(fd);
    ASSERT_EQ(a.status, 200);
    const std::size_t length_at = a.head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << a.head;
    // Skips the 16 characters of the header's name, colon and space; stoul stops at the line end.
    const std::size_t length = std::stoul(a.head.substr(length_at + 16));
    // Guards the test itself: an answer small enough to fit in the kernel's buffers would arrive
    // whole even if the simulator had dropped the connection early.
    EXPECT_GT(length, 100000u);
    EXPECT_EQ(a.body.size(), length);
}

// While a key press waits for the server's answer, the tool may send its
// next request ahead: one of the largest headers and body is kept and
// answered in turn.
TEST_F(web, a_request_of_the_largest_size_sent_ahead_of_an_answer_is_kept) {
    const pid_t child = server_child(sim.pid);
    ASSERT_GT(child, 0);
    const std::string h = "Host: " + host() + "\r\nX-Pandel-Client: 1\r\n";
    // Has no Connection: close, unlike the request behind it, so the connection stays open for the
    // second answer.
    const std::string press = "POST /api/key?code=83 HTTP/1.1\r\n" + h + "\r\n";
    std::string ahead = "POST /api/key?code=83 HTTP/1.1\r\n" + h +
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: 4096\r\nConnection: close\r\nX-Padding: ";
    // The 4 stands for the two line ends that close the headers, so the head with its blank line
    // comes to exactly header_limit bytes.
    ahead += std::string(sim::header_limit - ahead.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(ahead.size(), sim::header_limit);
    // The form text before the padding is 12 characters, so the body is exactly body_limit bytes.
    // The Content-Length above is a literal 4096 and has to change together with that limit.
    ahead += "code=83&pad=" + std::string(sim::body_limit - 12, 'b');

    int fd = http_connect(sim.port);
    ASSERT_GE(fd, 0);
    // The server stopped, the press waits for its answer while the next
    // request arrives behind it.
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    // A failed ASSERT returns from the test at once. The destructor then still wakes the server
    // process, before the fixture shuts the simulator down; after a normal run the second SIGCONT
    // changes nothing.
    struct resume {
        pid_t pid;
        ~resume() { ::kill(pid, SIGCONT); }
    } resume_at_the_end{child};
    ASSERT_EQ(::send(fd, press.data(), press.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(press.size()));
    // Gives the press time to arrive on its own, so that the large request comes while the press
    // is already waiting.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::send(fd, ahead.data(), ahead.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ahead.size()));
    // Picks up whatever is answered while the server is still stopped, such as an early 413, and
    // keeps it so that the checks below see the whole exchange.
    std::string early = http_read_all(fd, 300);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    std::string got = early + http_read_all(fd, 5000);
    ::close(fd);
    EXPECT_EQ(got.find(" 413 "), std::string::npos) << got.substr(0, 300);
    std::size_t answers = 0;
    for (std::size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK", at + 1))
        ++answers;
    // One answer for the press and one for the request sent ahead. Fewer would mean that the
    // second was dropped or cut while it waited.
    EXPECT_EQ(answers, 2u) << got.substr(0, 600);
}

} // namespace
} // namespace pandel::testing
