#include "sim/http_server.h"

#include "sim/web_limits.h"

#include "platform/clock.h"
#include "platform/framework.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

namespace pandel::sim {

namespace {

enum class phase {
    reading,   // no request in flight: the next one may be read
    busy,      // the handler has the request and has not answered yet
    answering, // the answer is going out; then the next request
    streaming, // an event stream: only what the handler pushes goes out
    closing,   // the last answer is going out
};

struct connection {
    http_server *server = nullptr;
    int fd = -1;
    http_conn serial = 0;
    phase state = phase::reading;
    std::string in; // read but not yet taken as a request
    std::string out;
    std::size_t out_at = 0; // out[0, out_at) has been sent
    // reading: the request must be whole by then; answering and closing:
    // the answer was queued then less request_timeout_ms.
    std::int64_t deadline_ms = 0;
    bool head_only = false; // the request in flight is a HEAD
    bool close_after = false;
    bool continued = false; // a 100 Continue went out for the request being read

    std::size_t waiting() const { return out.size() - out_at; }
};

void connection_callback(void *arg, int events);
void listen_callback(void *arg, int events);
void sweep_callback(void *arg);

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
    case 417:
        return "Expectation Failed";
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

} // namespace

struct http_server {
    int listen_fd = -1;
    http_handlers handlers;
    std::string every_answer;
    timer_handle sweep = 0;
    bool accept_paused = false;
    std::int64_t last_heartbeat_ms = 0;
    http_conn next_serial = 1;
    // By serial, so the first is the oldest.
    std::map<http_conn, std::unique_ptr<connection>> connections;
    std::size_t streams = 0;
    std::size_t waiting = 0;
    std::atomic<std::size_t> shown_connections{0}, shown_streams{0}, shown_waiting{0},
        most_waiting{0};

    void count() {
        shown_connections = connections.size();
        shown_streams = streams;
        shown_waiting = waiting;
        if (waiting > most_waiting)
            most_waiting = waiting;
    }
};

namespace {

connection *find(http_server &server, http_conn conn) {
    auto it = server.connections.find(conn);
    return it == server.connections.end() ? nullptr : it->second.get();
}

void watch(connection &c) {
    int mask = 0;
    switch (c.state) {
    case phase::reading:
        mask = EVENT_IN;
        break;
    case phase::busy:
        mask = 0; // nothing is read until the answer
        break;
    case phase::answering:
    case phase::closing:
        mask = EVENT_OUT;
        break;
    case phase::streaming:
        mask = c.waiting() ? EVENT_OUT : EVENT_IN;
        break;
    }
    register_sock(c.fd, mask, &c, connection_callback);
}

void queue(connection &c, std::string bytes) {
    c.server->waiting += bytes.size();
    if (c.out_at == c.out.size()) {
        c.out = std::move(bytes);
        c.out_at = 0;
    } else {
        c.out += bytes;
    }
    c.server->count();
}

void close_connection(connection &c) {
    http_server &server = *c.server;
    const http_conn serial = c.serial;
    unregister_sock(c.fd, &c, connection_callback);
    ::close(c.fd);
    server.waiting -= c.waiting();
    if (c.state == phase::streaming)
        --server.streams;
    server.connections.erase(serial); // c is gone
    server.count();
    if (server.accept_paused) {
        server.accept_paused = false;
        register_sock(server.listen_fd, EVENT_IN, &server, listen_callback);
    }
    if (server.handlers.closed)
        server.handlers.closed(serial);
}

std::string head_of(const http_server &server, const http_reply &r, bool keep_alive) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    out += server.every_answer;
    out += r.headers;
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

void put_answer(connection &c, http_reply r) {
    http_server &server = *c.server;
    if (r.body.size() > answer_limit) {
        r = http_reply{500, "text/plain; charset=utf-8", "",
                       "the answer is over " + std::to_string(answer_limit) + " bytes\n"};
    } else if (r.body.size() > small_answer && server.waiting + r.body.size() > output_limit) {
        // Others do not take what they were sent: this one may ask again.
        r = http_reply{503, "text/plain; charset=utf-8", "Retry-After: 1\r\n",
                       "too much is waiting to be sent; ask again in a moment\n", r.close};
    }
    const bool close = r.close || c.close_after;
    std::string bytes = head_of(server, r, !close);
    if (!c.head_only)
        bytes += r.body;
    queue(c, std::move(bytes));
    c.state = close ? phase::closing : phase::answering;
    c.deadline_ms = now_ms();
    if (close)
        c.in.clear();
}

// Takes the next whole request off c.in and hands it on; a connection
// stays reading while its request is incomplete.
void next_request(connection &c) {
    http_server &server = *c.server;
    http_request req;
    int status = 0;
    std::string why;
    switch (parse_http_request(c.in, req, status, why)) {
    case http_parse::incomplete:
        if (req.headers_whole && req.expect_continue && !c.continued) {
            // Best effort: a peer that gets no 100 sends its body anyway.
            static constexpr char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
            c.continued = true;
            (void)::send(c.fd, go_on, sizeof go_on - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return;
    case http_parse::refused:
        c.head_only = req.method == "HEAD";
        c.close_after = true;
        put_answer(c, http_reply{status, "text/plain; charset=utf-8", "", why + "\n", true});
        return;
    case http_parse::complete:
        break;
    }
    c.continued = false;
    c.head_only = req.method == "HEAD";
    c.close_after = req.close_after;
    c.state = phase::busy;
    const http_conn serial = c.serial;
    server.handlers.request(serial, req); // may answer, or close c
}

// A connection whose answer has left takes its next request, which may
// already be waiting in c.in.
void answered(connection &c) {
    c.state = phase::reading;
    c.deadline_ms = now_ms() + request_timeout_ms;
    if (!c.in.empty())
        next_request(c);
}

void send_some(connection &c) {
    while (c.waiting()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            close_connection(c);
            return;
        }
        c.out_at += static_cast<std::size_t>(n);
        c.server->waiting -= static_cast<std::size_t>(n);
    }
    // What has been sent is dropped once it is the larger part, so that a
    // big answer is not moved for every piece that goes out.
    if (c.out_at == c.out.size()) {
        std::string().swap(c.out);
        c.out_at = 0;
    } else if (c.out_at > c.out.size() / 2) {
        c.out.erase(0, c.out_at);
        c.out_at = 0;
    }
    c.server->count();
}

void connection_callback(void *arg, int events) {
    auto &c = *static_cast<connection *>(arg);
    http_server &server = *c.server;
    const http_conn serial = c.serial;
    if (events & EVENT_IN) {
        char buf[16384];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_connection(c);
            return;
        }
        // What a stream's peer sends is dropped.
        if (n > 0 && c.state == phase::reading) {
            if (c.in.empty())
                c.deadline_ms = now_ms() + request_timeout_ms;
            c.in.append(buf, static_cast<std::size_t>(n));
            next_request(c);
            if (!find(server, serial))
                return;
        }
    }
    if ((events & EVENT_OUT) && c.waiting()) {
        send_some(c);
        if (!find(server, serial))
            return;
        if (!c.waiting() && c.state == phase::closing) {
            close_connection(c);
            return;
        }
        if (!c.waiting() && c.state == phase::answering) {
            answered(c);
            if (!find(server, serial))
                return;
        }
    } else if (events & EVENT_ERR) {
        close_connection(c);
        return;
    }
    watch(c);
}

void listen_callback(void *arg, int events) {
    auto &server = *static_cast<http_server *>(arg);
    if (!(events & EVENT_IN))
        return;
    int fd = ::accept4(server.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors the socket stays readable: wait for a
            // connection to close or for the sweep.
            unregister_sock(server.listen_fd, &server, listen_callback);
            server.accept_paused = true;
        }
        return;
    }
    if (server.connections.size() >= connection_limit) {
        http_reply no{503, "text/plain; charset=utf-8", "", "too many connections\n", true};
        std::string bytes = head_of(server, no, false) + no.body;
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return;
    }
    auto c = std::make_unique<connection>();
    c->server = &server;
    c->fd = fd;
    c->serial = server.next_serial++;
    c->deadline_ms = now_ms() + request_timeout_ms;
    connection &added = *server.connections.emplace(c->serial, std::move(c)).first->second;
    server.count();
    watch(added);
}

// Once a second: requests that take too long, answers nobody takes, and a
// comment line on every stream so that a page sees a dead link.
void sweep_callback(void *arg) {
    auto &server = *static_cast<http_server *>(arg);
    const std::int64_t now = now_ms();
    std::vector<http_conn> late, slow, idle;
    for (auto &[serial, c] : server.connections) {
        if (c->state == phase::answering || c->state == phase::closing) {
            if (now >= c->deadline_ms + request_timeout_ms + send_timeout_ms)
                idle.push_back(serial); // the peer does not take its answer
        } else if (c->state == phase::reading && now >= c->deadline_ms) {
            (c->in.empty() ? idle : late).push_back(serial);
        }
    }
    for (http_conn serial : idle)
        if (connection *c = find(server, serial))
            close_connection(*c);
    for (http_conn serial : late)
        http_refuse(server, serial, 408,
                    "the request did not arrive within " +
                        std::to_string(request_timeout_ms / 1000) + " s");
    if (now - server.last_heartbeat_ms >= heartbeat_ms) {
        server.last_heartbeat_ms = now;
        for (http_conn serial : http_streams(server))
            http_stream_send(server, serial, ": still here\n\n");
    }
    if (server.accept_paused) {
        server.accept_paused = false;
        register_sock(server.listen_fd, EVENT_IN, &server, listen_callback);
    }
    if (server.handlers.tick)
        server.handlers.tick();
}

} // namespace

http_server *http_serve(int listen_fd, http_handlers handlers, std::string every_answer) {
    auto *server = new http_server;
    server->listen_fd = listen_fd;
    server->handlers = std::move(handlers);
    server->every_answer = std::move(every_answer);
    server->last_heartbeat_ms = now_ms();
    register_sock(listen_fd, EVENT_IN, server, listen_callback);
    server->sweep = create_timer(1000, server, sweep_callback);
    start_timer(server->sweep, 2);
    return server;
}

void http_end(http_server *server) {
    if (!server)
        return;
    for (auto &[serial, c] : server->connections) {
        unregister_sock(c->fd, c.get(), connection_callback);
        ::close(c->fd);
    }
    server->connections.clear();
    unregister_sock(server->listen_fd, server, listen_callback);
    stop_timer(server->sweep);
    delete server;
}

void http_answer(http_server &server, http_conn conn, http_reply reply) {
    connection *c = find(server, conn);
    if (!c || c->state != phase::busy)
        return;
    put_answer(*c, std::move(reply));
    watch(*c);
}

void http_refuse(http_server &server, http_conn conn, int status, const std::string &why) {
    connection *c = find(server, conn);
    if (!c || c->state == phase::closing)
        return;
    if (c->state == phase::streaming) {
        close_connection(*c);
        return;
    }
    // Whatever was on its way out goes first; the refusal ends the
    // connection after it.
    if (c->state != phase::busy && c->state != phase::reading) {
        c->in.clear();
        c->state = phase::closing;
        watch(*c);
        return;
    }
    c->close_after = true;
    put_answer(*c, http_reply{status, "text/plain; charset=utf-8", "", why + "\n", true});
    watch(*c);
}

void http_open_stream(http_server &server, http_conn conn, const std::string &first) {
    connection *c = find(server, conn);
    if (!c || c->state != phase::busy)
        return;
    // A stream holds its slot as long as the page stays open; the others
    // are kept for pages, state and keys.
    std::vector<http_conn> streams = http_streams(server);
    for (std::size_t i = 0; i + stream_limit <= streams.size(); ++i)
        if (connection *old = find(server, streams[i]))
            close_connection(*old);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                       "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    head += server.every_answer;
    head += "Connection: keep-alive\r\n\r\n";
    c->in.clear();
    c->state = phase::streaming;
    ++server.streams;
    queue(*c, std::move(head));
    if (http_stream_send(server, conn, first))
        watch(*c);
}

bool http_stream_send(http_server &server, http_conn conn, const std::string &bytes) {
    connection *c = find(server, conn);
    if (!c || c->state != phase::streaming)
        return false;
    if (c->waiting() + bytes.size() > stream_buffer_limit ||
        server.waiting + bytes.size() > output_limit) {
        close_connection(*c);
        return false;
    }
    const bool was_idle = c->waiting() == 0;
    queue(*c, bytes);
    if (was_idle)
        watch(*c);
    return true;
}

std::vector<http_conn> http_streams(const http_server &server) {
    std::vector<http_conn> out;
    for (const auto &[serial, c] : server.connections)
        if (c->state == phase::streaming)
            out.push_back(serial);
    return out;
}

http_figures http_figures_of(const http_server &server) {
    http_figures f;
    f.connections = server.shown_connections;
    f.streams = server.shown_streams;
    f.waiting = server.shown_waiting;
    f.most_waiting = server.most_waiting;
    return f;
}

} // namespace pandel::sim
