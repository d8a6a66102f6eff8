// The bounds of the simulator's page server. Every byte a browser or any
// other local program sends is held against these before it is kept.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pandel::sim {

// The request line and headers together.
constexpr std::size_t header_limit = 8192;
// A body (the routes take their parameters from the query or a short form).
constexpr std::size_t body_limit = 4096;
// A request must be whole this long after its first byte, or after the
// connection opened or its last answer went out; an idle connection is
// closed then too.
constexpr std::int64_t request_timeout_ms = 5000;
// An answer that the peer does not take within this long after the
// request timeout ends the connection.
constexpr std::int64_t send_timeout_ms = 30000;
// Open connections, event streams included; one more gets a 503.
constexpr std::size_t connection_limit = 256;
// Open event streams: a new one beyond this closes the oldest, so the
// other connections stay free for pages, state and keys.
constexpr std::size_t stream_limit = 128;
// What an event stream may have waiting for a page that does not read.
constexpr std::size_t stream_buffer_limit = std::size_t{4} << 20;
// The trace records a new event stream starts with.
constexpr std::uint64_t stream_backlog = 500;
// What one pass of the event streams adds to each; the rest follows on the
// next pass, after the loop has served everything else that is ready.
constexpr std::size_t stream_pass_limit = std::size_t{1} << 20;
// One answer. A connection has one request in flight, so this is also what
// one connection may have waiting to be sent.
constexpr std::size_t answer_limit = std::size_t{8} << 20;
// The bytes waiting to be sent on every connection together: an event
// stream that would pass it is closed, and an answer over small_answer
// that would pass it gets a 503 to ask again.
constexpr std::size_t output_limit = std::size_t{16} << 20;
constexpr std::size_t small_answer = std::size_t{64} << 10;
// The records of one /api/trace answer, or the log lines of one
// /api/state: the next page starts after the last one sent.
constexpr std::size_t page_limit = std::size_t{1} << 20;
// The PNGs kept, each a frame at one scale.
constexpr std::size_t png_cache_entries = 8;
constexpr std::size_t png_cache_bytes = std::size_t{8} << 20;
// PNGs being made at once (on a thread of their own); one more asked for
// gets a 503 to ask again.
constexpr std::size_t png_jobs_limit = 4;
// The server's answer to a key or clock step (a factory reset holds it
// for some seconds).
constexpr std::int64_t control_timeout_ms = 20000;
constexpr std::size_t control_line_limit = 65536;
// A comment on every event stream this often, so a page notices a link
// that has gone quiet for good.
constexpr std::int64_t heartbeat_ms = 15000;

// The header that marks a request from a program rather than from a page:
// a form cannot send it, and a script on another site cannot send it
// without asking first, which is refused.
constexpr const char *client_header = "x-pandel-client";
constexpr const char *client_header_name = "X-Pandel-Client";

} // namespace pandel::sim
