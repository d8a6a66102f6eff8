// The simulator's page on 127.0.0.1: the live panel, the keypad, the
// device log and the protocol trace, the frame as a PNG. The HTTP layer
// (sim/http_server.h) runs the connections on the project's event loop in
// one thread; this file is what the requests mean: the route table, the
// answers made from the panel's state, the event streams' records, and the
// link to the server's control socket, where keys go in the order they
// arrive and each POST is answered once the server has answered it.
#include "sim/web.h"

#include "sim/http_request.h"
#include "sim/http_server.h"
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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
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

struct pending_answer {
    http_conn conn;
    std::int64_t since_ms;
};

// Where an event stream is: the last record and state version it was sent.
struct stream_cursor {
    std::uint64_t last_event = 0;
    std::uint64_t last_version = 0;
};

// A PNG on its way: the frame's bytes, and the requests that wait for it.
struct png_job {
    std::uint64_t frame = 0;
    long scale = 1;
    std::vector<std::uint8_t> pixels;
    std::string png; // made by the PNG thread
    bool ok = false;
    std::vector<http_conn> waiting; // the loop's own
};

struct png_entry {
    std::uint64_t frame;
    long scale;
    std::string png;
};

} // namespace

struct route_call {
    http_conn conn;
    http_request &req;
    const std::string &host;
};

struct web_server {
    panel_state *state = nullptr;
    std::string control_path;
    int listen_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    http_server *http = nullptr;

    std::map<http_conn, stream_cursor> streams;
    bool streams_behind = false; // a stream has records still to come

    // The one link to the server's control socket; answers come in the
    // order the lines went out.
    int control_fd = -1;
    bool control_greeted = false;
    std::string control_in, control_out;
    std::deque<pending_answer> control_waiting;

    // The last PNGs made, newest first.
    std::list<png_entry> pngs;
    std::atomic<std::size_t> pngs_made{0};
    // The PNGs on their way (the loop's own), and the PNG thread with what
    // it is handed and what it has made, under png_lock.
    std::vector<std::shared_ptr<png_job>> png_jobs;
    std::thread png_thread;
    std::mutex png_lock;
    std::condition_variable png_wake;
    std::deque<std::shared_ptr<png_job>> png_todo;
    std::vector<std::shared_ptr<png_job>> png_done;
    bool png_stop = false;

    // The page's session recording, and the requests whose start or stop
    // waits for its thread.
    std::unique_ptr<session_recording> session;
    std::vector<http_conn> session_waiting;
};

namespace {

web_server *web = nullptr; // the one web server of this process, for the callbacks

void control_callback(void *arg, int events);
void answer_session_waiters();
void make_pngs(web_server *server);

std::int64_t now_ms() {
    return current_clock().now_ms();
}

void answer(route_call &call, int status, const std::string &type, std::string body,
            const std::string &headers = "") {
    http_answer(*web->http, call.conn, http_reply{status, type, headers, std::move(body)});
}

void answer_text(http_conn conn, int status, const std::string &text) {
    http_answer(*web->http, conn, http_reply{status, "text/plain; charset=utf-8", "", text});
}

// A parameter as a number: fallback when it is not there, false when it is
// there and not a number.
bool number_param(const http_request &req, const char *name, long fallback, long &value) {
    auto it = req.params.find(name);
    value = fallback;
    if (it == req.params.end())
        return true;
    const std::string &v = it->second;
    const bool negative = !v.empty() && v[0] == '-';
    long n = 0;
    if (!small_number(negative ? v.substr(1) : v, n))
        return false;
    value = negative ? -n : n;
    return true;
}

long param(const http_request &req, const char *name, long fallback) {
    long value = fallback;
    return number_param(req, name, fallback, value) ? value : fallback;
}

// ------------------------------------------------------------------ records

// What a payload takes in JSON (escape_bytes, then json_quote): a byte
// of most text 1, a line end or tab 3, a quote or backslash 4, any other 5.
std::size_t payload_size(const std::string &bytes) {
    std::size_t n = 0;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            n += 4;
        else if (c == '\n' || c == '\t')
            n += 3;
        else
            n += b < 0x20 || b >= 0x7f ? 5 : 1;
    }
    return n;
}

// What a text takes in JSON (json_quote): 1, 2 for a quote or backslash, 6
// for a byte outside printable ASCII.
std::size_t text_size(const std::string &text) {
    std::size_t n = 0;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        n += c == '"' || c == '\\' ? 2 : b < 0x20 || b >= 0x7f ? 6 : 1;
    }
    return n;
}

// No record's JSON (trace_json, or a log line quoted) is longer: the fixed
// fields, the payload in two places and the text in one. It is about the
// real size, so a page holds about as much as it may.
std::size_t record_bound(const trace_event &event) {
    return 512 + 2 * payload_size(event.payload) + text_size(event.text);
}

using records = std::vector<std::pair<std::uint64_t, trace_event>>;

// Copies out the records after id after, oldest first, while their JSON
// stays within budget (the first always comes); more says whether some
// were left. Callers hold the lock, and build the text after letting it go.
records copy_records(const panel_state &s, std::uint64_t after, std::size_t budget, bool &more) {
    records out;
    more = false;
    if (s.events.empty())
        return out;
    const std::uint64_t first = s.events.front().first;
    std::size_t at = after < first ? 0 : static_cast<std::size_t>(after - first + 1);
    std::size_t used = 0;
    for (; at < s.events.size(); ++at) {
        const auto &[id, event] = s.events[at];
        used += record_bound(event);
        if (used > budget && !out.empty()) {
            more = true;
            break;
        }
        out.emplace_back(id, event);
    }
    return out;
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

// Callers hold the lock; the text is short whatever the state.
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

// The header that says where the next page starts, when there is one.
std::string next_page(const records &page, bool more, const char *name) {
    if (!more || page.empty())
        return "";
    return std::string(name) + ": " + std::to_string(page.back().first) + "\r\n";
}

void answer_state(route_call &call) {
    auto after = static_cast<std::uint64_t>(std::max(param(call.req, "log", 0), 0L));
    panel_state &s = *web->state;
    std::string out;
    records page;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        out = state_json(s);
        page = copy_records(s, after, page_limit, more);
    }
    out += ",\"log\":[";
    bool first = true;
    for (const auto &[id, event] : page) {
        out += (first ? "[" : ",[") + std::to_string(id) + "," + json_quote(log_line(event)) + "]";
        first = false;
    }
    answer(call, 200, "application/json", out + "]}", next_page(page, more, "X-Log-Next"));
}

void answer_trace(route_call &call) {
    auto after = static_cast<std::uint64_t>(std::max(param(call.req, "after", 0), 0L));
    panel_state &s = *web->state;
    records page;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        page = copy_records(s, after, page_limit, more);
    }
    std::string out = "[";
    for (const auto &[id, event] : page)
        out += (out.size() > 1 ? "," : "") + trace_json(event, id);
    answer(call, 200, "application/json", out + "]", next_page(page, more, "X-Trace-Next"));
}

// A frame's PNG at a scale is made once: a page asks for the same one
// again and again.
const std::string *cached_png(std::uint64_t frame, long scale) {
    for (auto it = web->pngs.begin(); it != web->pngs.end(); ++it) {
        if (it->frame == frame && it->scale == scale) {
            web->pngs.splice(web->pngs.begin(), web->pngs, it);
            return &web->pngs.front().png;
        }
    }
    return nullptr;
}

void keep_png(std::uint64_t frame, long scale, std::string png) {
    web->pngs.push_front({frame, scale, std::move(png)});
    std::size_t bytes = 0;
    std::size_t kept = 0;
    for (auto it = web->pngs.begin(); it != web->pngs.end();) {
        bytes += it->png.size();
        if (++kept > png_cache_entries || (kept > 1 && bytes > png_cache_bytes))
            it = web->pngs.erase(it);
        else
            ++it;
    }
}

void answer_frame(route_call &call, bool png) {
    long scale = 1;
    long n = 0;
    if (!number_param(call.req, "n", 0, n) || n < 0) {
        answer_text(call.conn, 400, "n is a frame number\n");
        return;
    }
    if (png && (!number_param(call.req, "scale", 1, scale) || scale < 1 || scale > 16)) {
        answer_text(call.conn, 400, "scale is 1..16\n");
        return;
    }
    std::vector<std::uint8_t> frame;
    std::uint64_t number = 0;
    if (!find_frame(*web->state, n, frame, number)) {
        answer_text(call.conn, 404, "no such frame\n");
        return;
    }
    std::string extra = "X-Frame-Number: " + std::to_string(number) + "\r\n";
    if (!png) {
        answer(call, 200, "application/octet-stream", std::string(frame.begin(), frame.end()),
               extra);
        return;
    }
    if (const std::string *made = cached_png(number, scale)) {
        answer(call, 200, "image/png", *made, extra);
        return;
    }
    // Made on the PNG thread; one on its way is waited for, not made again.
    for (const auto &job : web->png_jobs) {
        if (job->frame == number && job->scale == scale) {
            job->waiting.push_back(call.conn);
            return;
        }
    }
    if (web->png_jobs.size() >= png_jobs_limit) {
        answer(call, 503, "text/plain; charset=utf-8", "PNGs are being made; ask again\n",
               "Retry-After: 1\r\n");
        return;
    }
    auto job = std::make_shared<png_job>();
    job->frame = number;
    job->scale = scale;
    job->pixels = std::move(frame);
    job->waiting.push_back(call.conn);
    web->png_jobs.push_back(job);
    ++web->pngs_made;
    {
        std::lock_guard<std::mutex> hold(web->png_lock);
        web->png_todo.push_back(job);
    }
    web->png_wake.notify_one();
}

// The PNG thread: a scale-16 PNG takes a good part of a second to encode,
// and the loop serves keys, pages and streams meanwhile.
void make_pngs(web_server *server) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> hold(server->png_lock);
    for (;;) {
        server->png_wake.wait(hold,
                              [server] { return server->png_stop || !server->png_todo.empty(); });
        if (server->png_stop)
            return;
        std::shared_ptr<png_job> job = server->png_todo.front();
        server->png_todo.pop_front();
        hold.unlock();
        std::vector<std::uint8_t> bytes;
        job->ok = frame_to_png(job->pixels.data(), bytes, static_cast<int>(job->scale)) == 0;
        job->png.assign(bytes.begin(), bytes.end());
        hold.lock();
        server->png_done.push_back(job);
        std::uint64_t one = 1;
        (void)::write(server->wake_fd, &one, sizeof one);
    }
}

// On the loop: the PNGs made since the last time, to their requests.
void answer_pngs() {
    std::vector<std::shared_ptr<png_job>> done;
    {
        std::lock_guard<std::mutex> hold(web->png_lock);
        done.swap(web->png_done);
    }
    for (const auto &job : done) {
        std::erase(web->png_jobs, job);
        const std::string extra = "X-Frame-Number: " + std::to_string(job->frame) + "\r\n";
        for (http_conn conn : job->waiting) {
            if (job->ok)
                http_answer(*web->http, conn, http_reply{200, "image/png", extra, job->png});
            else
                answer_text(conn, 500, "the frame could not be encoded\n");
        }
        if (job->ok)
            keep_png(job->frame, job->scale, std::move(job->png));
    }
}

// ------------------------------------------------------------ event streams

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

// One pass over every stream: the state when it has changed, then the
// records after each stream's last one, at most stream_pass_limit of them
// for each; what is left goes on the next pass, which the loop comes back
// to once it has served whatever else is ready. The records are copied out
// under the lock and made into text after.
void feed_streams() {
    web->streams_behind = false;
    if (web->streams.empty())
        return;
    panel_state &s = *web->state;
    std::uint64_t oldest_cursor = UINT64_MAX;
    for (const auto &[conn, cursor] : web->streams)
        oldest_cursor = std::min(oldest_cursor, cursor.last_event);
    std::string state;
    std::uint64_t version = 0;
    std::uint64_t first_kept = 0;
    std::uint64_t newest = 0;
    records window;
    bool more = false;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        state = "event: state\ndata: " + state_json(s) + "}\n\n";
        version = s.version;
        first_kept = s.events.empty() ? s.next_event_id : s.events.front().first;
        newest = s.events.empty() ? 0 : s.events.back().first;
        window = copy_records(s, oldest_cursor, 2 * stream_pass_limit, more);
    }
    record_texts texts;
    for (http_conn conn : http_streams(*web->http)) {
        auto it = web->streams.find(conn);
        if (it == web->streams.end())
            continue;
        stream_cursor &cursor = it->second;
        std::string out;
        if (cursor.last_version != version) {
            cursor.last_version = version;
            out = state;
        }
        // A stream whose next record has been dropped goes on from the
        // oldest one kept.
        std::uint64_t last = std::max(cursor.last_event, first_kept - 1);
        for (const auto &[id, event] : window) {
            if (id <= last)
                continue;
            if (out.size() >= stream_pass_limit)
                break;
            out += texts.of(id, event);
            last = id;
        }
        cursor.last_event = last;
        // A page that does not read is closed over its limit: it reconnects
        // and starts afresh.
        if (!out.empty() && !http_stream_send(*web->http, conn, out))
            continue;
        web->streams_behind = web->streams_behind || last < newest;
    }
    if (web->streams_behind) {
        std::uint64_t one = 1;
        (void)::write(web->wake_fd, &one, sizeof one);
    }
}

void start_stream(route_call &call) {
    if (call.req.method == "HEAD") {
        // The headers of a stream, and no stream.
        answer(call, 200, "text/event-stream", "");
        return;
    }
    // A page that reconnects says where it was; a new one gets the recent
    // records only.
    long after = -1;
    auto it = call.req.headers.find("last-event-id");
    long id = 0;
    if (it != call.req.headers.end() && small_number(it->second, id))
        after = id;
    if (after < 0 && (!number_param(call.req, "after", -1, after) || after < 0))
        after = -1;
    panel_state &s = *web->state;
    stream_cursor cursor;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        std::uint64_t newest = s.events.empty() ? 0 : s.events.back().first;
        // An id from an earlier run may lie ahead of this one's records.
        if (after >= 0 && static_cast<std::uint64_t>(after) <= newest) {
            cursor.last_event = static_cast<std::uint64_t>(after);
        } else {
            std::uint64_t first_id = s.events.empty() ? 0 : s.events.front().first - 1;
            cursor.last_event =
                newest > stream_backlog ? std::max(first_id, newest - stream_backlog) : first_id;
        }
    }
    web->streams[call.conn] = cursor;
    http_open_stream(*web->http, call.conn, "retry: 1000\n\n");
    feed_streams();
}

// New state or records, or a pass that left some behind.
void wake_callback(void *, int) {
    std::uint64_t count = 0;
    (void)::read(web->wake_fd, &count, sizeof count);
    answer_session_waiters();
    answer_pngs();
    feed_streams();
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
    for (const pending_answer &p : waiting)
        answer_text(p.conn, 503, why + "\n");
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

// Sends one line for the request; its answer goes out when it comes.
void control_request(route_call &call, const std::string &line) {
    // One line of the server's control link is one command: a line end or
    // a zero byte from a request would make it two, or cut it short.
    for (char ch : line) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
            answer_text(call.conn, 400, "a command holds no control characters\n");
            return;
        }
    }
    if (!connect_control()) {
        answer_text(call.conn, 503, "the server is not running\n");
        return;
    }
    web->control_out += line + "\n";
    web->control_waiting.push_back({call.conn, now_ms()});
    watch_control();
}

void control_answer(const std::string &line) {
    if (web->control_waiting.empty())
        return;
    pending_answer p = web->control_waiting.front();
    web->control_waiting.pop_front();
    bool ok = line.rfind("ok", 0) == 0;
    answer_text(p.conn, ok ? 200 : 409, line + "\n");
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

// -------------------------------------------------------------- session recording

// A start is answered once the feed is open, so that a key pressed after
// the answer is in the recording; a stop once the script is written. The
// loop goes on serving meanwhile.
void wait_for_session(route_call &call, int status) {
    if (status != 0) {
        answer(call, status, "application/json", web->session->json());
        return;
    }
    web->session_waiting.push_back(call.conn);
}

void answer_session_waiters() {
    if (web->session_waiting.empty())
        return;
    const auto now = web->session->current();
    if (now == session_recording::phase::starting || now == session_recording::phase::stopping)
        return;
    const std::string json = web->session->json();
    for (http_conn conn : web->session_waiting)
        http_answer(*web->http, conn, http_reply{200, "application/json", "", json});
    web->session_waiting.clear();
}

void start_session_recording(route_call &call) {
    wait_for_session(call, web->session->start());
}

void stop_session_recording(route_call &call) {
    wait_for_session(call, web->session->stop());
}

// ------------------------------------------------------------------ routes

void serve_page(route_call &call) {
    answer(call, 200, "text/html; charset=utf-8", page_html);
}

void serve_icon(route_call &call) {
    answer(call, 200, "image/svg+xml", favicon_svg);
}

void serve_png(route_call &call) {
    answer_frame(call, true);
}

void serve_raw(route_call &call) {
    answer_frame(call, false);
}

void press_key(route_call &call) {
    long code = param(call.req, "code", -1);
    auto it = call.req.params.find("action");
    std::string action = it == call.req.params.end() ? "key" : it->second;
    if (code < 0 || code > 127 || (action != "press" && action != "release" && action != "key")) {
        answer_text(call.conn, 400, "code 0..127 and action press, release or key\n");
        return;
    }
    control_request(call, action + " " + std::to_string(code));
}

void advance_clock(route_call &call) {
    long ms = param(call.req, "ms", -1);
    if (ms < 0) {
        answer_text(call.conn, 400, "ms is a number of milliseconds, 0..999999999\n");
        return;
    }
    control_request(call, "advance " + std::to_string(ms));
}

void mark_session(route_call &call) {
    auto it = call.req.params.find("name");
    const std::string name = it == call.req.params.end() ? "" : it->second;
    std::string why = replay::mark_name_refusal(name);
    if (!why.empty()) {
        answer_text(call.conn, 400, why + "\n");
        return;
    }
    control_request(call, name.empty() ? "mark" : "mark " + name);
}

void restart_device(route_call &call) {
    panel_state &s = *web->state;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.restart_requested = true;
        bump(s);
    }
    answer_text(call.conn, 200, "restarting\n");
}

const std::vector<web_route> routes = {
    {"GET", "/", serve_page, false, "the page"},
    {"GET", "/favicon.ico", serve_icon, false, "the page's icon"},
    {"GET", "/favicon.svg", serve_icon, false, "the page's icon"},
    {"GET", "/frame.png", serve_png, true, "a frame as a PNG"},
    {"GET", "/frame.raw", serve_raw, true, "a frame's 61440 bytes"},
    {"GET", "/api/state", answer_state, false, "the panel's state and log"},
    {"GET", "/api/trace", answer_trace, true, "the trace records kept"},
    {"GET", "/api/events", start_stream, true, "the state and trace as server-sent events"},
    {"POST", "/api/key", press_key, false, "a key pressed, released or both"},
    {"POST", "/api/advance", advance_clock, false, "the virtual clock moved on"},
    {"POST", "/api/session/start", start_session_recording, false, "a session recording started"},
    {"POST", "/api/session/mark", mark_session, false, "a mark in the recording"},
    {"POST", "/api/session/stop", stop_session_recording, false, "the recording stopped"},
    {"POST", "/api/restart", restart_device, false, "the device switched off and on"},
};

bool loopback_host(const std::string &host) {
    const std::string port = ":" + std::to_string(web->port);
    for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
        if (host == name + port)
            return true;
    return false;
}

// What a browser says of the page that asks: another site's page may
// neither read what these routes serve nor make the simulator do the work.
bool from_another_site(const http_request &req, const std::string &host) {
    auto site = req.headers.find("sec-fetch-site");
    if (site != req.headers.end() && lower(site->second) == "cross-site")
        return true;
    auto origin = req.headers.find("origin");
    return origin != req.headers.end() && origin->second != "http://" + host;
}

void route(http_conn conn, http_request &req) {
    http_server &http = *web->http;
    const std::string host = req.headers["host"];
    if (!loopback_host(host)) {
        http_refuse(http, conn, 403,
                    "the Host header must be 127.0.0.1:" + std::to_string(web->port) +
                        " or localhost:" + std::to_string(web->port));
        return;
    }
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (!get && req.method != "POST") {
        http_refuse(http, conn, 405, "only GET and POST are served");
        return;
    }
    const web_route *found = nullptr;
    const web_route *other_method = nullptr;
    for (const web_route &r : routes) {
        if (req.path != r.path)
            continue;
        if ((std::strcmp(r.method, "GET") == 0) == get)
            found = &r;
        else
            other_method = &r;
    }
    if (!found) {
        if (other_method)
            http_answer(http, conn,
                        http_reply{405, "text/plain; charset=utf-8",
                                   std::string("Allow: ") + (get ? "POST" : "GET, HEAD") + "\r\n",
                                   req.path + " takes " + other_method->method + "\n"});
        else
            answer_text(conn, 404, "no such page: " + req.path + "\n");
        return;
    }
    if (!get) {
        // A form or a script on another site can send a POST here but not
        // with the page's own Origin, nor with a header of its choosing.
        auto origin = req.headers.find("origin");
        bool own_page = origin != req.headers.end() && origin->second == "http://" + host;
        bool tool = origin == req.headers.end() && req.headers.count(client_header) != 0;
        if (!own_page && !tool) {
            http_refuse(http, conn, 403,
                        "a request that changes the simulator comes from its own page, or from a "
                        "tool that sends the header " +
                            std::string(client_header_name));
            return;
        }
    }
    if (found->own_site_only && from_another_site(req, host)) {
        // The request was read whole: the connection may carry the next.
        answer_text(conn, 403, "another site's page may not read " + req.path + "\n");
        return;
    }
    auto content_type = req.headers.find("content-type");
    if (!req.body.empty() && content_type != req.headers.end() &&
        content_type->second.rfind("application/x-www-form-urlencoded", 0) == 0)
        parse_params(req.body, req.params);
    route_call call{conn, req, host};
    found->handler(call);
}

void connection_closed(http_conn conn) {
    web->streams.erase(conn);
}

// Once a second: a control answer that never came.
void tick() {
    if (!web->control_waiting.empty() &&
        now_ms() - web->control_waiting.front().since_ms > control_timeout_ms)
        fail_control("the server did not answer");
}

void run(web_server *server) {
    // Signals are for the supervisor's thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (!server->stopping)
        app_run_once(-1);
    http_end(server->http);
    server->http = nullptr;
    server->streams.clear();
    if (server->control_fd >= 0) {
        unregister_sock(server->control_fd, nullptr, control_callback);
        ::close(server->control_fd);
    }
    unregister_sock(server->wake_fd, nullptr, wake_callback);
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

const std::vector<web_route> &web_routes() {
    return routes;
}

web_figures web_figures_of(web_server *server) {
    web_figures f;
    if (!server || !server->http)
        return f;
    http_figures h = http_figures_of(*server->http);
    f.connections = h.connections;
    f.streams = h.streams;
    f.waiting = h.waiting;
    f.most_waiting = h.most_waiting;
    f.pngs_made = server->pngs_made;
    return f;
}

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
    server->http = http_serve(server->listen_fd, {route, connection_closed, tick}, same_site_only);
    register_sock(server->wake_fd, EVENT_IN, nullptr, wake_callback);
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
    raw->png_thread = std::thread(make_pngs, raw);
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
    {
        std::lock_guard<std::mutex> hold(server->png_lock);
        server->png_stop = true;
    }
    server->png_wake.notify_one();
    if (server->png_thread.joinable())
        server->png_thread.join();
    ::close(server->listen_fd);
    ::close(server->wake_fd);
    web = nullptr;
    delete server;
}

} // namespace pandel::sim
