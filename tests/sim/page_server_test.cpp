// The page server on a panel state of the test's own making, in this
// process: a frame whose bytes hold blank lines, trace records as large as
// a client can make them, and the server's own figures of what waits to be
// sent. No server process runs behind it, so a POST that reaches the
// control link answers 503.
#include "tests/sim/sim_harness.h"

#include "sim/panel_state.h"
#include "sim/sim.h"
#include "sim/web.h"
#include "sim/web_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pandel::testing {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class page_server : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every pixel 13, 10, 13 then 10, ...: the frame is CR LF CR LF
        // over and over.
        std::vector<std::uint8_t> frame(sim::frame_size);
        for (std::size_t i = 0; i < frame.size(); ++i)
            frame[i] = i % 2 ? 10 : 13;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            state.frame = frame;
            state.frame_number = 7;
            state.history.emplace_back(7, frame);
            state.server = "running";
        }
        std::string error;
        bool in_use = false;
        server = sim::web_start(state, "/nonexistent/pandel.sim", 0, error, in_use);
        ASSERT_NE(server, nullptr) << error;
        port = sim::web_port(server);
    }
    void TearDown() override { sim::web_stop(server); }

    // records of payload bytes each, as a client's largest commands make them.
    void add_records(std::size_t count, std::size_t payload) {
        std::lock_guard<std::mutex> hold(state.lock);
        for (std::size_t i = 0; i < count; ++i) {
            sim::trace_event e;
            e.kind = sim::trace_kind::command;
            e.code = 'T';
            e.client = 1;
            e.payload.assign(payload, '\x01');
            sim::add_event(state, e);
        }
        sim::bump(state);
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    http_answer get(const std::string &target, const std::string &headers = "",
                    const std::string &method = "GET") {
        return http_exchange(port, method + " " + target + " HTTP/1.1\r\n" + host() + headers +
                                       "Connection: close\r\n\r\n");
    }
    // A connection that takes little and reads nothing: what is sent to it
    // waits in the page server.
    int stalled_connection() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        return fd;
    }
    static void send_all(int fd, const std::string &bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    sim::web_figures figures() { return sim::web_figures_of(server); }

    sim::panel_state state;
    sim::web_server *server = nullptr;
    int port = 0;
};

// The routes the server serves and the routes docs/sim-http.md lists are
// the same, method and path.
TEST_F(page_server, the_route_table_and_the_documented_routes_are_the_same) {
    std::ifstream doc(PANDEL_SOURCE_DIR "/docs/sim-http.md");
    ASSERT_TRUE(doc) << "docs/sim-http.md";
    std::set<std::pair<std::string, std::string>> documented, served;
    std::string line;
    bool in_routes = false;
    while (std::getline(doc, line)) {
        if (line.rfind("## ", 0) == 0)
            in_routes = line == "## Routes";
        if (!in_routes || line.rfind("| `", 0) != 0)
            continue;
        // "| `GET /favicon.ico`, `/favicon.svg` | ..."
        const std::string cell = line.substr(2, line.find(" |", 2) - 2);
        std::string method;
        std::size_t at = cell.find('`');
        while (at != std::string::npos) {
            const std::size_t end = cell.find('`', at + 1);
            std::string name = cell.substr(at + 1, end - at - 1);
            if (name[0] != '/') {
                method = name.substr(0, name.find(' '));
                name = name.substr(name.find(' ') + 1);
            }
            documented.emplace(method, name);
            at = cell.find('`', end + 1);
        }
    }
    for (const sim::web_route &r : sim::web_routes()) {
        served.emplace(r.method, r.path);
        EXPECT_NE(r.doc[0], '\0') << r.path;
    }
    EXPECT_EQ(documented, served);
}

// HEAD answers with the headers GET would send, never a byte of the body,
// even where the body holds a blank line; a POST route says it takes POST.
TEST_F(page_server, head_sends_the_headers_of_every_route_and_no_body) {
    add_records(3, 40);
    for (const sim::web_route &r : sim::web_routes()) {
        std::string target = r.path;
        if (target == "/frame.raw" || target == "/frame.png")
            target += "?n=7";
        SCOPED_TRACE(target);
        http_answer head = get(target, "X-Pandel-Client: 1\r\n", "HEAD");
        ASSERT_NE(head.status, 0) << head.raw;
        EXPECT_EQ(head.raw.size(), head.head.size() + 4) << "a body after the headers";
        if (std::string(r.method) == "POST") {
            EXPECT_EQ(head.status, 405);
            EXPECT_NE(head.head.find("\r\nAllow: POST"), std::string::npos) << head.head;
            continue;
        }
        EXPECT_EQ(head.status, 200) << head.head;
        if (target == "/api/events") {
            EXPECT_NE(head.head.find("Content-Type: text/event-stream"), std::string::npos);
            continue;
        }
        http_answer whole = get(target);
        ASSERT_EQ(whole.status, 200);
        EXPECT_NE(head.head.find("Content-Length: " + std::to_string(whole.body.size()) + "\r\n"),
                  std::string::npos)
            << head.head;
    }
    http_answer raw = get("/frame.raw");
    EXPECT_EQ(raw.body.size(), sim::frame_size);
    EXPECT_NE(raw.body.find("\r\n\r\n"), std::string::npos) << "the frame holds blank lines";
}

// Pipelined requests are taken one at a time: the next waits in the socket
// until the answer before it has gone, so one connection holds one answer.
TEST_F(page_server, pipelined_requests_wait_for_the_answer_before_them) {
    add_records(sim::events_kept, 9999);
    std::string requests;
    for (int i = 0; i < 40; ++i)
        requests += "GET /api/trace HTTP/1.1\r\n" + host() + "\r\n";
    int fd = stalled_connection();
    send_all(fd, requests);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(figures().most_waiting, sim::page_limit + 4096);
    // Each is answered in its turn, a page of at most page_limit.
    std::string got;
    for (int i = 0; i < 200 && count_of(got, "HTTP/1.1 200 OK") < 40; ++i)
        got += http_read_all(fd, 50);
    ::close(fd);
    EXPECT_EQ(count_of(got, "HTTP/1.1 200 OK"), 40u);
    EXPECT_EQ(count_of(got, "X-Trace-Next: "), 40u) << "2000 records are more than a page";
    EXPECT_LE(figures().most_waiting, sim::page_limit + 4096);
}

// /api/trace comes in pages of at most page_limit; X-Trace-Next names the
// `after` of the next one, and the pages together are every record kept.
TEST_F(page_server, the_trace_comes_in_bounded_pages_that_add_up_to_every_record) {
    // Every byte value in the payloads and the notes' texts, each escaped
    // its own way.
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte += static_cast<char>(b);
    {
        std::lock_guard<std::mutex> hold(state.lock);
        for (std::size_t i = 0; i < sim::events_kept; ++i) {
            sim::trace_event e;
            e.kind = i % 2 ? sim::trace_kind::command : sim::trace_kind::note;
            e.client = 1;
            (i % 2 ? e.payload : e.text) = every_byte + every_byte + every_byte;
            sim::add_event(state, e);
        }
        sim::bump(state);
    }
    for (const char *route : {"/api/trace?after=", "/api/state?log="}) {
        SCOPED_TRACE(route);
        const std::string next_header = route[5] == 't' ? "X-Trace-Next: " : "X-Log-Next: ";
        std::string after = "0";
        std::size_t records = 0;
        int pages = 0;
        for (; pages < 100 && !after.empty(); ++pages) {
            http_answer page = get(route + after);
            ASSERT_EQ(page.status, 200);
            EXPECT_LE(page.body.size(), sim::page_limit);
            records +=
                count_of(page.body, route[5] == 't' ? "{\"id\":" : "],[") + (route[5] != 't');
            std::size_t next = page.head.find(next_header);
            after = next == std::string::npos
                        ? ""
                        : page.head.substr(next + next_header.size(),
                                           page.head.find('\r', next) - next - next_header.size());
            if (!after.empty()) {
                EXPECT_GT(page.body.size(), sim::page_limit / 2) << "a page about full";
            }
        }
        EXPECT_EQ(records, sim::events_kept);
        EXPECT_GT(pages, 3);
    }
}

// Event streams that do not read are closed at their limit, and all of
// them together stay within what the whole server may hold; the page and
// its state are served throughout.
TEST_F(page_server, streams_that_do_not_read_stay_within_their_bounds) {
    add_records(sim::events_kept, 9999);
    std::vector<int> streams;
    for (int i = 0; i < 20; ++i) {
        streams.push_back(stalled_connection());
        send_all(streams.back(), "GET /api/events HTTP/1.1\r\n" + host() + "\r\n");
    }
    add_records(sim::events_kept, 9999);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(get("/api/state").status, 200);
    const sim::web_figures f = figures();
    EXPECT_LE(f.most_waiting, sim::output_limit);
    EXPECT_LT(f.streams, 20u) << "a stream over its limit is closed";
    for (int fd : streams)
        ::close(fd);
}

// Streams have slots of their own: the oldest beyond stream_limit is
// closed, so a page, its state and keys always find a connection.
TEST_F(page_server, streams_beyond_their_cap_close_the_oldest_and_leave_room) {
    std::vector<int> streams;
    for (std::size_t i = 0; i < sim::connection_limit; ++i) {
        streams.push_back(http_connect(port));
        send_all(streams.back(), "GET /api/events HTTP/1.1\r\n" + host() + "\r\n");
        http_read_all(streams.back(), i < 4 ? 100 : 0);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(get("/").status, 200);
    EXPECT_EQ(get("/api/state").status, 200);
    EXPECT_EQ(figures().streams, sim::stream_limit);
    // The first ones opened were closed: their peer sees the end.
    std::string first = http_read_all(streams[0], 1000);
    char byte;
    EXPECT_EQ(::recv(streams[0], &byte, 1, MSG_DONTWAIT), 0) << first;
    for (int fd : streams)
        ::close(fd);
}

// What another site's page asks for that it could not read anyway is
// refused before any work; the page itself, and tools, are served.
TEST_F(page_server, what_another_site_asks_to_read_is_refused_before_any_work) {
    add_records(3, 40);
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    struct row {
        const char *target;
        std::string headers;
        int status;
    };
    const std::vector<row> rows = {
        {"/frame.png?scale=16", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/frame.png?scale=16", "Origin: http://evil.example\r\n", 403},
        {"/frame.raw", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/api/trace", "Sec-Fetch-Site: Cross-Site\r\n", 403},
        {"/api/trace", "Origin: null\r\n", 403},
        {"/api/events", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"/api/events", "Origin: http://127.0.0.1:1\r\n", 403},
        {"/frame.png?scale=16", "Sec-Fetch-Site: same-origin\r\n" + own, 200},
        {"/frame.raw", "Sec-Fetch-Site: none\r\n", 200},
        {"/api/trace", "", 200},
        {"/", "Sec-Fetch-Site: cross-site\r\n", 200}, // a link to the page
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.target) + " " + r.headers);
        const std::size_t made = figures().pngs_made;
        if (std::string(r.target) == "/api/events") {
            int fd = http_connect(port);
            send_all(fd, "GET /api/events HTTP/1.1\r\n" + host() + r.headers + "\r\n");
            http_answer a = http_parse(http_read_all(fd, 300));
            ::close(fd);
            EXPECT_EQ(a.status, r.status) << a.raw.substr(0, 200);
            continue;
        }
        http_answer a = get(r.target, r.headers);
        EXPECT_EQ(a.status, r.status) << a.raw.substr(0, 200);
        if (r.status == 403) {
            EXPECT_NE(a.body.find("another site"), std::string::npos) << a.body;
            EXPECT_EQ(figures().pngs_made, made) << "a refused PNG was made";
        }
    }
}

// A frame's PNG at a scale is made once however often it is asked for.
TEST_F(page_server, a_frames_png_is_made_once_for_each_scale) {
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(get("/frame.png?scale=16").status, 200);
    EXPECT_EQ(figures().pngs_made, 1u);
    http_answer two = get("/frame.png?scale=2");
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(get("/frame.png?scale=2").body, two.body);
    EXPECT_EQ(figures().pngs_made, 2u);
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.frame.assign(sim::frame_size, 63);
        state.frame_number = 8;
        state.history.emplace_back(8, state.frame);
        sim::bump(state);
    }
    http_answer white = get("/frame.png?scale=2");
    EXPECT_NE(white.body, two.body) << "a new frame is a new PNG";
    EXPECT_EQ(figures().pngs_made, 3u);
    EXPECT_EQ(get("/frame.png?scale=2&n=7").body, two.body) << "the earlier frame stays kept";
}

// A PNG is made on a thread of its own: the state asked for after a
// scale-16 PNG (the slowest there is) is answered first.
TEST_F(page_server, a_png_being_made_holds_up_nothing_else) {
    int png = http_connect(port);
    int state_fd = http_connect(port);
    send_all(png, "GET /frame.png?scale=16 HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
    send_all(state_fd, "GET /api/state HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n");
    pollfd both[2] = {{png, POLLIN, 0}, {state_fd, POLLIN, 0}};
    ASSERT_GT(::poll(both, 2, 10000), 0);
    EXPECT_TRUE(both[1].revents & POLLIN) << "the state came first";
    EXPECT_FALSE(both[0].revents & POLLIN) << "the PNG came first";
    EXPECT_EQ(http_parse(http_read_all(png, 10000)).status, 200);
    EXPECT_EQ(http_parse(http_read_all(state_fd, 1000)).status, 200);
    ::close(png);
    ::close(state_fd);
}

// A malformed Last-Event-ID is no id: a new stream's 500 records. A scale
// or frame number that is not one is refused.
TEST_F(page_server, a_malformed_stream_id_or_parameter_is_no_value) {
    add_records(sim::events_kept, 10);
    struct id_row {
        const char *last_event_id;
        std::size_t records;
    };
    const std::vector<id_row> ids = {
        {"abc", 500}, {"12abc", 500}, {"-5", 500}, {"", 500}, {"99999999999", 500}, {"1999", 1},
    };
    for (const id_row &r : ids) {
        SCOPED_TRACE(std::string("Last-Event-ID: ") + r.last_event_id);
        int fd = http_connect(port);
        send_all(fd, "GET /api/events HTTP/1.1\r\n" + host() + "Last-Event-ID: " + r.last_event_id +
                         "\r\n\r\n");
        std::string got;
        for (int i = 0; i < 40 && got.find("\nid: 2000\n") == std::string::npos; ++i)
            got += http_read_all(fd, 25);
        ::close(fd);
        EXPECT_EQ(count_of(got, "event: trace\n"), r.records);
    }
    struct param_row {
        const char *target;
        int status;
    };
    const std::vector<param_row> params = {
        {"/frame.png?scale=abc", 400}, {"/frame.png?scale=0", 400}, {"/frame.png?scale=17", 400},
        {"/frame.png?scale=-1", 400},  {"/frame.png?scale=", 400},  {"/frame.png?scale=4x", 400},
        {"/frame.png?scale=16", 200},  {"/frame.png", 200},         {"/frame.raw?n=x", 400},
        {"/frame.raw?n=7", 200},       {"/frame.raw?n=6", 404},
    };
    for (const param_row &r : params) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(get(r.target).status, r.status);
    }
}

// What the request says of the connection itself: a 100 Continue before
// the body it announces, bare line feeds and upgrades refused at once.
TEST_F(page_server, continue_line_feeds_and_upgrades) {
    int fd = http_connect(port);
    send_all(fd,
             "POST /api/key HTTP/1.1\r\n" + host() +
                 "X-Pandel-Client: 1\r\nExpect: 100-continue\r\nContent-Length: 7\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(http_read_all(fd, 300), "HTTP/1.1 100 Continue\r\n\r\n");
    send_all(fd, "code=83");
    http_answer pressed = http_parse(http_read_all(fd, 2000));
    ::close(fd);
    EXPECT_EQ(pressed.status, 503) << pressed.raw;
    EXPECT_NE(pressed.body.find("the server is not running"), std::string::npos);

    struct row {
        const char *name;
        std::string bytes;
        int status;
        const char *says;
    };
    const std::vector<row> rows = {
        {"bare line feeds", "GET / HTTP/1.1\n" + host() + "\n", 400, "bare line feed"},
        {"one bare line feed", "GET / HTTP/1.1\r\nX: a\n", 400, "bare line feed"},
        {"a WebSocket upgrade",
         "GET /api/events HTTP/1.1\r\n" + host() +
             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400, "Upgrade"},
        {"an h2c upgrade", "GET / HTTP/1.1\r\n" + host() + "Upgrade: h2c\r\n\r\n", 400, "Upgrade"},
        {"an Expect of something else",
         "POST /api/key HTTP/1.1\r\n" + host() + "Expect: 200-ok\r\nContent-Length: 1\r\n\r\n", 417,
         "100-continue"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Within 3 s, well before the 5 s a request may take to arrive.
        http_answer a = http_exchange(port, r.bytes, 3000);
        EXPECT_EQ(a.status, r.status) << a.raw;
        EXPECT_NE(a.body.find(r.says), std::string::npos) << a.body;
        EXPECT_EQ(a.raw.find("text/event-stream"), std::string::npos);
    }
}

} // namespace
} // namespace pandel::testing
