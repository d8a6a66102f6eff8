// The page server's HTTP layer: connections on the project's event loop,
// one request read and answered at a time on each, answers whose headers
// are made here and kept apart from their bodies (so a HEAD never sends
// one), event streams, the timeouts and every bound of sim/web_limits.h.
// It knows nothing of panels: what a request means is its handler's
// business (sim/web.cpp).
#pragma once

#include "sim/http_request.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pandel::sim {

struct http_reply {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string headers; // further header lines, each ending in CR LF
    std::string body;
    bool close = false; // end the connection once the answer is out
};

// Names a connection; a number is never given twice.
using http_conn = std::uint64_t;

struct http_handlers {
    // A whole request, read and within the limits. The handler answers it
    // with http_answer, at once or later, or makes the connection an event
    // stream with http_open_stream. Until then the connection reads
    // nothing more: requests sent behind it wait in the socket.
    std::function<void(http_conn, http_request &)> request;
    // The connection has gone (an event stream too), answered or not.
    std::function<void(http_conn)> closed;
    // Once a second, on the loop.
    std::function<void()> tick;
};

struct http_server;

// Serves the listening socket listen_fd (non-blocking) on this thread's
// event loop. every_answer: header lines sent with every answer.
http_server *http_serve(int listen_fd, http_handlers handlers, std::string every_answer);
// Closes every connection and forgets the listening socket (which stays
// open: it is the caller's).
void http_end(http_server *server);

// The answer to the request in flight on conn; nothing when conn has gone.
// An answer over answer_limit becomes a 500, and one over small_answer that
// would take the bytes waiting in the whole server past output_limit a 503.
void http_answer(http_server &server, http_conn conn, http_reply reply);
// A refusal: a short text that says why, and the connection ends, since what
// follows may be the rest of the refused request.
void http_refuse(http_server &server, http_conn conn, int status, const std::string &why);

// Makes conn an event stream (the answer's headers, then first). The oldest
// stream is closed when there would be more than stream_limit.
void http_open_stream(http_server &server, http_conn conn, const std::string &first);
// More of an event stream. false, and the stream is closed, when the bytes
// would take it over stream_buffer_limit waiting or the whole server over
// output_limit: a page that does not read reconnects and starts afresh.
bool http_stream_send(http_server &server, http_conn conn, const std::string &bytes);
// The open event streams, oldest first.
std::vector<http_conn> http_streams(const http_server &server);

struct http_figures {
    std::size_t connections = 0;
    std::size_t streams = 0;
    std::size_t waiting = 0;      // bytes of answers and streams not yet sent
    std::size_t most_waiting = 0; // the most that has been waiting at once
};
http_figures http_figures_of(const http_server &server);

} // namespace pandel::sim
