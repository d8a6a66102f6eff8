// The simulator's page on 127.0.0.1: the live panel, the keypad, the
// device log and the protocol trace, the frame as a PNG. One thread runs
// the project's event loop over every connection, so an open page costs a
// descriptor and a buffer, not a thread. State and trace records are
// pushed to the pages as server-sent events; keys go to the server's
// control socket in the order they arrive, and each POST is answered when
// the server has answered it.
#include "sim/http_request.h"
#include "sim/panel_state.h"
#include "sim/session_recording.h"
#include "sim/sim.h"
#include "sim/web_limits.h"

#include "display/snapshot.h"
#include "tools/replay/feed_recording.h"
#include "platform/clock.h"
#include "platform/framework.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <thread>

namespace pandel::sim {

extern const char page_html[];

namespace {

// A small icon for the browser's tab: the panel's glass in the case.
constexpr const char favicon_svg[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect width=\"16\" height=\"16\" rx=\"3\" fill=\"#2b2f36\"/>"
    "<rect x=\"2\" y=\"2\" width=\"12\" height=\"8\" fill=\"#000\"/>"
    "<rect x=\"3\" y=\"3\" width=\"10\" height=\"2\" fill=\"#6fb3ff\"/>"
    "<rect x=\"3\" y=\"12\" width=\"3\" height=\"2\" fill=\"#9aa3ad\"/>"
    "<rect x=\"7\" y=\"12\" width=\"2\" height=\"2\" fill=\"#9aa3ad\"/>"
    "<rect x=\"10\" y=\"12\" width=\"3\" height=\"2\" fill=\"#9aa3ad\"/></svg>";

// Another site may neither frame the page (and lead clicks onto its keys)
// nor embed what it serves.
constexpr const char same_site_only[] =
    "X-Frame-Options: DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n";

using request = http_request;

enum class phase {
    reading,   // a request may arrive
    control,   // waiting for the server's answer to a POST
    streaming, // an event stream: only pushed records go out
    closing,   // the last answer is going out
};

struct connection {
    int fd = -1;
    std::uint64_t serial = 0; // names the connection to a control answer
    phase state = phase::reading;
    std::string in;
    std::string out;
    std::int64_t deadline_ms = 0; // the request in progress must be whole by then
    std::uint64_t last_event = 0; // streaming: the last record sent
    std::uint64_t last_version = 0;
    bool close_after = false; // HTTP/1.0 or "Connection: close"
};

struct pending_answer {
    std::uint64_t serial;
    std::int64_t since_ms;
};

} // namespace

struct web_server {
    panel_state *state = nullptr;
    std::string control_path;
    int listen_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    timer_handle sweep = 0;

    std::list<connection> connections;
    std::uint64_t next_serial = 1;
    std::int64_t last_heartbeat_ms = 0;
    bool accept_paused = false;

    // The one link to the server's control socket; answers come in the
    // order the lines went out.
    int control_fd = -1;
    bool control_greeted = false;
    std::string control_in, control_out;
    std::deque<pending_answer> control_waiting;

    // The page's session recording, and the connections whose start or
    // stop waits for its thread.
    std::unique_ptr<session_recording> session;
    std::vector<std::uint64_t> session_waiting;
};

namespace {

web_server *web = nullptr; // the one web server of this process, for the callbacks

void connection_callback(void *arg, int events);
void control_callback(void *arg, int events);
void listen_callback(void *arg, int events);

std::int64_t now_ms() {
    return current_clock().now_ms();
}

const char *reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Answer";
    }
}

std::string answer_bytes(int status, const std::string &type, const std::string &body,
                         const std::string &extra, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    out += same_site_only;
    out += extra;
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out + body;
}

void watch(connection &c) {
    int mask = c.out.empty() ? EVENT_IN : EVENT_OUT;
    if (c.state == phase::closing)
        mask = EVENT_OUT;
    register_sock(c.fd, mask, &c, connection_callback);
}

void close_connection(connection &c) {
    unregister_sock(c.fd, &c, connection_callback);
    ::close(c.fd);
    for (auto it = web->connections.begin(); it != web->connections.end(); ++it) {
        if (&*it == &c) {
            web->connections.erase(it);
            break;
        }
    }
    if (web->accept_paused) {
        web->accept_paused = false;
        register_sock(web->listen_fd, EVENT_IN, nullptr, listen_callback);
    }
}

void send_answer(connection &c, int status, const std::string &type, const std::string &body,
                 const std::string &extra = "") {
    c.out += answer_bytes(status, type, body, extra, !c.close_after);
    c.state = c.close_after ? phase::closing : phase::reading;
    c.deadline_ms = now_ms() + request_timeout_ms;
}

// A refusal: a short text that says why, and the connection ends, since
// what follows in the stream may be the rest of the refused request.
void refuse(connection &c, int status, const std::string &why) {
    c.out += answer_bytes(status, "text/plain; charset=utf-8", why + "\n", "", false);
    c.in.clear();
    c.state = phase::closing;
    c.deadline_ms = now_ms();
}

long param(const request &req, const char *name, long fallback) {
    auto it = req.params.find(name);
    if (it == req.params.end())
        return fallback;
    const std::string &v = it->second;
    bool negative = !v.empty() && v[0] == '-';
    long n = 0;
    if (!small_number(negative ? v.substr(1) : v, n))
        return fallback;
    return negative ? -n : n;
}

// ------------------------------------------------------------------ answers

// The frame numbered n (0: the last one), copied out under the lock.
bool find_frame(panel_state &s, long n, std::vector<std::uint8_t> &frame, std::uint64_t &number) {
    std::lock_guard<std::mutex> hold(s.lock);
    if (n <= 0) {
        if (s.frame.empty())
            return false;
        frame = s.frame;
        number = s.frame_number;
        return true;
    }
    for (const auto &[num, f] : s.history) {
        if (num == static_cast<std::uint64_t>(n)) {
            frame = f;
            number = num;
            return true;
        }
    }
    return false;
}

// Callers hold the lock.
std::string state_json(panel_state &s) {
    std::string out = "{";
    // A page that finds another run behind its address starts its logs anew.
    out += "\"run\":" + std::to_string(static_cast<long>(::getpid()));
    out += ",\"version\":" + std::to_string(s.version);
    out += ",\"frame\":" + std::to_string(s.frame_number);
    out += ",\"on\":" + std::to_string(s.on);
    out += ",\"dot\":[" + std::to_string(s.dot[0]) + "," + std::to_string(s.dot[1]) + "," +
           std::to_string(s.dot[2]) + "]";
    out += ",\"backlight\":" + std::to_string(s.backlight);
    out += ",\"time\":" + std::to_string(s.time_ms);
    out += ",\"boot\":" + std::to_string(s.boot);
    out += std::string(",\"clock\":") + (s.virtual_clock ? "\"virtual\"" : "\"real\"");
    out += ",\"server\":" + json_quote(s.server);
    out += ",\"frames\":[";
    bool first = true;
    for (const auto &entry : s.history) {
        out += (first ? "" : ",") + std::to_string(entry.first);
        first = false;
    }
    return out + "]";
}

void answer_state(connection &c, const request &req) {
    auto after = static_cast<std::uint64_t>(std::max(param(req, "log", 0), 0L));
    panel_state &s = *web->state;
    std::string out;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        out = state_json(s) + ",\"log\":[";
        bool first = true;
        for (const auto &[id, event] : s.events) {
            if (id <= after)
                continue;
            out +=
                (first ? "[" : ",[") + std::to_string(id) + "," + json_quote(log_line(event)) + "]";
            first = false;
        }
    }
    send_answer(c, 200, "application/json", out + "]}");
}

void answer_trace(connection &c, const request &req) {
    auto after = static_cast<std::uint64_t>(std::max(param(req, "after", 0), 0L));
    panel_state &s = *web->state;
    std::string out = "[";
    {
        std::lock_guard<std::mutex> hold(s.lock);
        for (const auto &[id, event] : s.events) {
            if (id <= after)
                continue;
            out += (out.size() > 1 ? "," : "") + trace_json(event, id);
        }
    }
    send_answer(c, 200, "application/json", out + "]");
}

void answer_frame(connection &c, const request &req, bool png) {
    long scale = param(req, "scale", 1);
    if (png && (scale < 1 || scale > 16)) {
        send_answer(c, 400, "text/plain", "scale is 1..16\n");
        return;
    }
    std::vector<std::uint8_t> frame;
    std::uint64_t number = 0;
    if (!find_frame(*web->state, param(req, "n", 0), frame, number)) {
        send_answer(c, 404, "text/plain", "no such frame\n");
        return;
    }
    std::string extra = "X-Frame-Number: " + std::to_string(number) + "\r\n";
    if (!png) {
        send_answer(c, 200, "application/octet-stream", std::string(frame.begin(), frame.end()),
                    extra);
        return;
    }
    std::vector<std::uint8_t> bytes;
    if (frame_to_png(frame.data(), bytes, static_cast<int>(scale)) < 0) {
        send_answer(c, 500, "text/plain", "the frame could not be encoded\n");
        return;
    }
    send_answer(c, 200, "image/png", std::string(bytes.begin(), bytes.end()), extra);
}

// What an event stream has not seen yet: the state when it changed, then
// the records after its last one. Callers hold the lock.
// The event-stream text of each record, made once however many streams
// send it.
struct record_texts {
    std::map<std::uint64_t, std::string> made;
    const std::string &of(std::uint64_t id, const trace_event &event) {
        auto it = made.find(id);
        if (it == made.end())
            it = made.emplace(id, "id: " + std::to_string(id) +
                                      "\nevent: trace\ndata: " + trace_json(event, id) + "\n\n")
                     .first;
        return it->second;
    }
};

void stream_news(connection &c, panel_state &s, const std::string &state, record_texts &texts) {
    if (c.last_version != s.version) {
        c.last_version = s.version;
        c.out += "event: state\ndata: " + state + "}\n\n";
    }
    // The records after the last one sent; all that are kept for a new
    // stream, or for one whose last record has already been dropped.
    auto first = s.events.begin();
    for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) {
        if (it->first <= c.last_event) {
            first = it.base();
            break;
        }
    }
    for (auto it = first; it != s.events.end(); ++it)
        c.out += texts.of(it->first, it->second);
    if (!s.events.empty())
        c.last_event = std::max(c.last_event, s.events.back().first);
}

void start_stream(connection &c, const request &req) {
    // A page that reconnects says where it was; a new one gets the recent
    // records only.
    long after = -1;
    auto it = req.headers.find("last-event-id");
    if (it != req.headers.end())
        small_number(it->second, after);
    if (after < 0)
        after = param(req, "after", -1);
    c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\n";
    c.out += same_site_only;
    c.out += "Connection: keep-alive\r\n\r\nretry: 1000\n\n";
    c.state = phase::streaming;
    panel_state &s = *web->state;
    std::lock_guard<std::mutex> hold(s.lock);
    std::uint64_t newest = s.events.empty() ? 0 : s.events.back().first;
    // An id from an earlier run may lie ahead of this one's records.
    if (after >= 0 && static_cast<std::uint64_t>(after) <= newest) {
        c.last_event = static_cast<std::uint64_t>(after);
    } else {
        std::uint64_t first_id = s.events.empty() ? 0 : s.events.front().first - 1;
        std::uint64_t last_id = s.events.empty() ? 0 : s.events.back().first;
        c.last_event =
            last_id > stream_backlog ? std::max(first_id, last_id - stream_backlog) : first_id;
    }
    c.last_version = 0;
    record_texts texts;
    stream_news(c, s, state_json(s), texts);
}

// -------------------------------------------------------------- control link

void fail_control(const std::string &why) {
    if (web->control_fd >= 0) {
        unregister_sock(web->control_fd, nullptr, control_callback);
        ::close(web->control_fd);
    }
    web->control_fd = -1;
    web->control_greeted = false;
    web->control_in.clear();
    web->control_out.clear();
    auto waiting = std::move(web->control_waiting);
    web->control_waiting.clear();
    for (const pending_answer &p : waiting) {
        for (connection &c : web->connections) {
            if (c.serial == p.serial && c.state == phase::control) {
                send_answer(c, 503, "text/plain", why + "\n");
                watch(c);
            }
        }
    }
}

void watch_control() {
    int mask = EVENT_IN | (web->control_out.empty() ? 0 : EVENT_OUT);
    register_sock(web->control_fd, mask, nullptr, control_callback);
}

bool connect_control() {
    if (web->control_fd >= 0)
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (web->control_path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, web->control_path.c_str(), web->control_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    web->control_fd = fd;
    web->control_greeted = false;
    watch_control();
    return true;
}

// Sends one line for c; the answer goes to c when it comes.
void control_request(connection &c, const std::string &line) {
    // One line of the server's control link is one command: a line end or
    // a zero byte from a request would make it two, or cut it short.
    for (char ch : line) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            send_answer(c, 400, "text/plain", "a command holds no control characters\n");
            return;
        }
    }
    if (!connect_control()) {
        send_answer(c, 503, "text/plain", "the server is not running\n");
        return;
    }
    web->control_out += line + "\n";
    web->control_waiting.push_back({c.serial, now_ms()});
    c.state = phase::control;
    watch_control();
}

void control_answer(const std::string &line) {
    if (web->control_waiting.empty())
        return;
    pending_answer p = web->control_waiting.front();
    web->control_waiting.pop_front();
    for (connection &c : web->connections) {
        if (c.serial != p.serial || c.state != phase::control)
            continue;
        bool ok = line.rfind("ok", 0) == 0;
        send_answer(c, ok ? 200 : 409, "text/plain", line + "\n");
        watch(c);
        return;
    }
}

void control_callback(void *, int events) {
    if (events & EVENT_OUT) {
        ssize_t n = ::send(web->control_fd, web->control_out.data(), web->control_out.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fail_control("the server is not running");
            return;
        }
        if (n > 0)
            web->control_out.erase(0, static_cast<std::size_t>(n));
    }
    if (events & (EVENT_IN | EVENT_ERR)) {
        char buf[4096];
        ssize_t n = ::recv(web->control_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            fail_control("the server is not running");
            return;
        }
        if (n > 0)
            web->control_in.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            std::size_t nl = web->control_in.find('\n');
            if (nl == std::string::npos)
                break;
            std::string line = web->control_in.substr(0, nl);
            web->control_in.erase(0, nl + 1);
            if (!web->control_greeted)
                web->control_greeted = true; // "pandel-sim boot=..."
            else
                control_answer(line);
        }
        if (web->control_in.size() > control_line_limit) {
            fail_control("the server's answer was not a line");
            return;
        }
    }
    if (web->control_fd >= 0)
        watch_control();
}

// -------------------------------------------------------------- requests

// -------------------------------------------------------------- session recording

// A start is answered once the feed is open, so that a key pressed after
// the answer is in the recording; a stop once the script is written. The
// loop goes on serving meanwhile.
void wait_for_session(connection &c, int status) {
    if (status != 0) {
        send_answer(c, status, "application/json", web->session->json());
        return;
    }
    c.state = phase::control;
    web->session_waiting.push_back(c.serial);
}

void answer_session_waiters() {
    if (web->session_waiting.empty())
        return;
    const auto now = web->session->current();
    if (now == session_recording::phase::starting || now == session_recording::phase::stopping)
        return;
    const std::string json = web->session->json();
    for (std::uint64_t serial : web->session_waiting) {
        for (connection &c : web->connections) {
            if (c.serial == serial && c.state == phase::control) {
                send_answer(c, 200, "application/json", json);
                watch(c);
                break;
            }
        }
    }
    web->session_waiting.clear();
}

bool loopback_host(const std::string &host) {
    const std::string port = ":" + std::to_string(web->port);
    for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + port)
            return true;
    return false;
}

void route(connection &c, request &req) {
    const std::string &host = req.headers["host"];
    if (!loopback_host(host)) {
        refuse(c, 403,
               "the Host header must be 127.0.0.1:" + std::to_string(web->port) +
                   " or localhost:" + std::to_string(web->port));
        return;
    }
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (!get && req.method != "POST") {
        refuse(c, 405, "only GET and POST are served");
        return;
    }
    if (!get) {
        // A form or a script on another site can send a POST here but not
        // with the page's own Origin, nor with a header of its choosing.
        auto origin = req.headers.find("origin");
        bool own_page = origin != req.headers.end() && origin->second == "http://" + host;
        bool tool = origin == req.headers.end() && req.headers.count(client_header) != 0;
        if (!own_page && !tool) {
            refuse(c, 403,
                   "a request that changes the simulator comes from its own page, or from a tool "
                   "that sends the header " +
                       std::string(client_header_name));
            return;
        }
    }
    auto content_type = req.headers.find("content-type");
    if (!req.body.empty() && content_type != req.headers.end() &&
        content_type->second.rfind("application/x-www-form-urlencoded", 0) == 0)
        parse_params(req.body, req.params);

    const std::string &path = req.path;
    if (get && path == "/") {
        send_answer(c, 200, "text/html; charset=utf-8", page_html);
    } else if (get && (path == "/favicon.ico" || path == "/favicon.svg")) {
        send_answer(c, 200, "image/svg+xml", favicon_svg);
    } else if (get && path == "/frame.png") {
        answer_frame(c, req, true);
    } else if (get && path == "/frame.raw") {
        answer_frame(c, req, false);
    } else if (get && path == "/api/state") {
        answer_state(c, req);
    } else if (get && path == "/api/trace") {
        answer_trace(c, req);
    } else if (req.method == "GET" && path == "/api/events") {
        start_stream(c, req);
    } else if (!get && path == "/api/key") {
        long code = param(req, "code", -1);
        auto it = req.params.find("action");
        std::string action = it == req.params.end() ? "key" : it->second;
        if (code < 0 || code > 127 ||
            (action != "press" && action != "release" && action != "key")) {
            send_answer(c, 400, "text/plain", "code 0..127 and action press, release or key\n");
            return;
        }
        control_request(c, action + " " + std::to_string(code));
    } else if (!get && path == "/api/advance") {
        long ms = param(req, "ms", -1);
        if (ms < 0) {
            send_answer(c, 400, "text/plain", "ms is a number of milliseconds, 0..999999999\n");
            return;
        }
        control_request(c, "advance " + std::to_string(ms));
    } else if (!get && path == "/api/session/start") {
        wait_for_session(c, web->session->start());
    } else if (!get && path == "/api/session/mark") {
        auto it = req.params.find("name");
        const std::string name = it == req.params.end() ? "" : it->second;
        std::string why = replay::mark_name_refusal(name);
        if (!why.empty()) {
            send_answer(c, 400, "text/plain", why + "\n");
            return;
        }
        control_request(c, name.empty() ? "mark" : "mark " + name);
    } else if (!get && path == "/api/session/stop") {
        wait_for_session(c, web->session->stop());
    } else if (!get && path == "/api/restart") {
        panel_state &s = *web->state;
        std::lock_guard<std::mutex> hold(s.lock);
        s.restart_requested = true;
        bump(s);
        send_answer(c, 200, "text/plain", "restarting\n");
    } else {
        send_answer(c, 404, "text/plain", "no such page: " + path + "\n");
    }
    if (req.method == "HEAD" && (c.state == phase::reading || c.state == phase::closing)) {
        // The headers only: cut the body that send_answer added.
        std::size_t end = c.out.rfind("\r\n\r\n");
        if (end != std::string::npos)
            c.out.erase(end + 4);
    }
}

// Takes one whole request off c.in when it is there and answers it.
// Returns false while the request is incomplete or after a refusal.
bool next_request(connection &c) {
    request req;
    int status = 0;
    std::string why;
    switch (parse_http_request(c.in, req, status, why)) {
    case http_parse::incomplete:
        return false;
    case http_parse::refused:
        refuse(c, status, why);
        return false;
    case http_parse::complete:
        break;
    }
    c.close_after = req.close_after;
    route(c, req);
    return true;
}

void handle_input(connection &c) {
    while (c.state == phase::reading && !c.in.empty() && next_request(c)) {
    }
}

void connection_callback(void *arg, int events) {
    auto &c = *static_cast<connection *>(arg);
    if (events & EVENT_IN) {
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_connection(c);
            return;
        }
        if (n > 0 && c.state == phase::reading) {
            if (c.in.empty())
                c.deadline_ms = now_ms() + request_timeout_ms;
            c.in.append(buf, static_cast<std::size_t>(n));
            handle_input(c);
        } else if (n > 0 && c.state == phase::control) {
            // Pipelined behind a POST: kept until its answer is out,
            // within the same bound. What a stream's peer sends is dropped.
            c.in.append(buf, static_cast<std::size_t>(n));
            if (c.in.size() > header_limit + body_limit)
                refuse(c, 413, "too much sent ahead of an answer");
        }
    }
    if ((events & EVENT_OUT) && !c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            close_connection(c);
            return;
        }
        if (n > 0)
            c.out.erase(0, static_cast<std::size_t>(n));
        if (c.out.empty() && c.state == phase::closing) {
            close_connection(c);
            return;
        }
        if (c.out.empty() && c.state == phase::reading)
            handle_input(c);
    }
    if (events & EVENT_ERR) {
        close_connection(c);
        return;
    }
    watch(c);
}

void listen_callback(void *, int events) {
    if (!(events & EVENT_IN))
        return;
    int fd = ::accept4(web->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors the socket stays readable: wait for a
            // connection to close or for the sweep.
            unregister_sock(web->listen_fd, nullptr, listen_callback);
            web->accept_paused = true;
        }
        return;
    }
    if (web->connections.size() >= connection_limit) {
        std::string no = answer_bytes(503, "text/plain", "too many connections\n", "", false);
        (void)::send(fd, no.data(), no.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    web->connections.emplace_back();
    connection &c = web->connections.back();
    c.fd = fd;
    c.serial = web->next_serial++;
    c.deadline_ms = now_ms() + request_timeout_ms;
    watch(c);
}

// New state or records: every stream gets what it has not seen.
void wake_callback(void *, int) {
    std::uint64_t count = 0;
    (void)::read(web->wake_fd, &count, sizeof count);
    answer_session_waiters();
    panel_state &s = *web->state;
    std::lock_guard<std::mutex> hold(s.lock);
    std::string state;
    record_texts texts;
    for (connection &c : web->connections) {
        if (c.state != phase::streaming)
            continue;
        if (state.empty())
            state = state_json(s);
        stream_news(c, s, state, texts);
    }
    for (auto it = web->connections.begin(); it != web->connections.end();) {
        connection &c = *it++;
        if (c.state != phase::streaming)
            continue;
        if (c.out.size() > stream_buffer_limit) {
            // A page that does not read: it reconnects and starts afresh.
            close_connection(c);
            continue;
        }
        watch(c);
    }
}

// Once a second: requests that take too long, control answers that never
// came, and a comment line on every stream so that a page sees a dead link.
void sweep_callback(void *) {
    std::int64_t now = now_ms();
    for (auto it = web->connections.begin(); it != web->connections.end();) {
        connection &c = *it++;
        if (c.state == phase::closing || (c.state == phase::reading && !c.out.empty())) {
            if (now >= c.deadline_ms + send_timeout_ms)
                close_connection(c); // the peer does not take its answer
            continue;
        }
        if (c.state != phase::reading || now < c.deadline_ms)
            continue;
        if (c.in.empty()) {
            close_connection(c); // idle
        } else {
            refuse(c, 408,
                   "the request did not arrive within " +
                       std::to_string(request_timeout_ms / 1000) + " s");
            watch(c);
        }
    }
    if (!web->control_waiting.empty() &&
        now - web->control_waiting.front().since_ms > control_timeout_ms)
        fail_control("the server did not answer");
    if (now - web->last_heartbeat_ms >= heartbeat_ms) {
        web->last_heartbeat_ms = now;
        for (connection &c : web->connections) {
            if (c.state == phase::streaming) {
                c.out += ": still here\n\n";
                watch(c);
            }
        }
    }
    if (web->accept_paused) {
        web->accept_paused = false;
        register_sock(web->listen_fd, EVENT_IN, nullptr, listen_callback);
    }
}

void run(web_server *server) {
    // Signals are for the supervisor's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!server->stopping)
        app_run_once(-1);
    for (connection &c : server->connections) {
        unregister_sock(c.fd, &c, connection_callback);
        ::close(c.fd);
    }
    server->connections.clear();
    if (server->control_fd >= 0) {
        unregister_sock(server->control_fd, nullptr, control_callback);
        ::close(server->control_fd);
    }
    unregister_sock(server->listen_fd, nullptr, listen_callback);
    unregister_sock(server->wake_fd, nullptr, wake_callback);
    stop_timer(server->sweep);
}

int bind_loopback(int port, int &bound, std::string &error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Only a port left in TIME_WAIT by an earlier run may be taken again;
    // a port another program listens on is refused (no SO_REUSEPORT).
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        int err = errno;
        ::close(fd);
        error = err == EADDRINUSE ? "port " + std::to_string(port) +
                                        " on 127.0.0.1 is in use (another pandel-sim?); choose "
                                        "another with --port N, or --port 0 for any free one"
                                  : "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                        std::strerror(err);
        errno = err;
        return -1;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    bound = ntohs(addr.sin_port);
    return fd;
}

} // namespace

web_server *web_start(panel_state &state, const std::string &control_path, int port,
                      std::string &error, bool &port_in_use) {
    port_in_use = false;
    if (web) {
        error = "the page's server is already running";
        return nullptr;
    }
    auto server = std::make_unique<web_server>();
    server->state = &state;
    server->control_path = control_path;
    server->listen_fd = bind_loopback(port, server->port, error);
    if (server->listen_fd < 0) {
        port_in_use = errno == EADDRINUSE;
        return nullptr;
    }
    server->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (server->wake_fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        ::close(server->listen_fd);
        return nullptr;
    }
    web = server.get();
    register_sock(server->listen_fd, EVENT_IN, nullptr, listen_callback);
    register_sock(server->wake_fd, EVENT_IN, nullptr, wake_callback);
    server->sweep = create_timer(1000, nullptr, sweep_callback);
    start_timer(server->sweep, 2);
    server->last_heartbeat_ms = now_ms();
    {
        std::lock_guard<std::mutex> hold(state.lock);
        int wake = server->wake_fd;
        state.on_change = [wake] {
            std::uint64_t one = 1;
            (void)::write(wake, &one, sizeof one);
        };
    }
    server->session = std::make_unique<session_recording>(
        state.recordings_dir, server->control_path, [wake = server->wake_fd] {
            std::uint64_t one = 1;
            (void)::write(wake, &one, sizeof one);
        });
    web_server *raw = server.release();
    raw->thread = std::thread(run, raw);
    return raw;
}

int web_port(web_server *server) {
    return server ? server->port : -1;
}

void web_stop(web_server *server) {
    if (!server)
        return;
    server->stopping = true;
    server->session.reset(); // a session under way writes its script
    {
        std::lock_guard<std::mutex> hold(server->state->lock);
        bump(*server->state); // wakes the loop
        server->state->on_change = nullptr;
    }
    if (server->thread.joinable())
        server->thread.join();
    ::close(server->listen_fd);
    ::close(server->wake_fd);
    web = nullptr;
    delete server;
}

} // namespace pandel::sim
