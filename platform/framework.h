// The application framework the server is written against: the event loop,
// descriptor watching, timers, FIFO queues, system settings and the debug
// log. Callbacks run one at a time on the thread that called app_run; no
// framework call made inside a callback invokes a callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pandel {

// Event bits of register_sock and of the callbacks (the poll(2) bits).
constexpr int EVENT_IN = 1;
constexpr int EVENT_OUT = 4;
constexpr int EVENT_ERR = 8;

using sock_callback = void (*)(void *arg, int revents);
using timer_callback = void (*)(void *arg);
using timer_handle = std::uintptr_t; // 0: no timer

int app_init(int argc, char **argv, void *reserved, const char *name);
// Runs the loop until app_stop is called (the daemon never calls it).
int app_run();
// One pass: waits at most max_wait_ms (-1: until the next timer or event;
// 0: not at all) for descriptor events, dispatches them, then fires the
// timers that are due. Returns the number of callbacks run.
int app_run_once(int max_wait_ms);
void app_stop();
const char *app_name();

// Makes the loop forget every watch and timer: a fresh framework for a test.
void framework_reset();

// Moves a manual clock on by ms, firing every timer that falls due on the
// way at its own due time, in due order (then start order).
void app_advance_clock(std::int64_t ms);

// A listening Unix stream socket bound to path (relocated by the device
// layer). A stale socket file at the path is removed first, never any other
// kind of file. mode, unless -1, is given to the socket's file before it
// listens, whatever the process's umask. Returns the descriptor, or -1.
int unix_listen(int backlog, const char *path, int mode = -1);

int register_sock(int fd, int mask, void *arg, sock_callback callback);
int unregister_sock(int fd, void *arg, sock_callback callback);

timer_handle create_timer(int period_ms, void *arg, timer_callback callback);
// Mode 1: one expiry per start. Mode 2: periodic, an expiry every period
// until stopped. A running timer starts its period anew.
int start_timer(timer_handle timer, int mode);
int stop_timer(timer_handle timer);
bool timer_running(timer_handle timer);
// Milliseconds until the timer's expiry, or -1 when it is not running.
std::int64_t timer_remaining_ms(timer_handle timer);

// Client sockets, which are not devices: accept without blocking (the new
// socket is non-blocking too) and send without raising SIGPIPE.
int sock_accept(int listen_fd);
long sock_write(int fd, const void *buf, unsigned long count);
long sock_read(int fd, void *buf, unsigned long count);
// The process at the other end of a Unix socket, or -1 when unknown.
int sock_peer_pid(int fd);

struct dataqueue_node;
// All zero is an empty queue; no initialising call.
struct dataqueue {
    dataqueue_node *head;
    dataqueue_node *tail;
};
int dataqueue_add(dataqueue *q, void *item);
void *dataqueue_getnext(dataqueue *q);
int dataqueue_is_empty(const dataqueue *q);
void dataqueue_empty(dataqueue *q);

// The framework's debug log. "__debug_log" is a name reserved to the C++
// implementation, so the log is debug_log. One line per call on standard
// error; PANDEL_LOG_LEVEL=n in the environment hides levels above n.
// Levels: 1 failed system call, 2 failed allocation or set-up, 3 input
// editor trace, 4 information.
void debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Standard output (trace_out) and standard error (trace_err) as the core
// writes its trace lines and its log, printf-style, %m included. A write
// never waits on the stream: a message that it cannot take at once is
// dropped and counted, and once it takes writes again one line says how
// many were dropped. The same message more than five times within a second
// is folded into one "message repeated N times: [...]" line.
void trace_out(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
// One message of n bytes on descriptor 1 or 2, by the same rules.
void log_stream_write(int fd, const char *text, std::size_t n);
// Writes what waits once it is due: the count of dropped messages, the
// "repeated" lines of windows that are over. The loop calls it on every
// pass; the result is the milliseconds until it next has work, or -1.
std::int64_t log_stream_flush();
// When log_stream_flush next has work, on the monotonic clock (now_ms), or
// -1: what the loop may wait for without asking the clock.
std::int64_t log_stream_due_at();
// Forgets the counts and the recent messages (framework_reset).
void log_stream_reset();
// Folding on (the default) or off. Off, every message that the stream
// takes is written: for the tests that compare what a module prints
// exactly, on a manual clock that never lets a second pass.
void log_stream_fold(bool on);

// Tests can watch the log: every line goes to the sink as well.
using log_sink = void (*)(void *arg, int level, const char *function, const char *file, int line,
                          const char *message);
void set_log_sink(log_sink sink, void *arg);

} // namespace pandel

// Logs with the calling function's name and line; each source file defines
// `source_name` in an anonymous namespace: the source the log names, which
// log readers match. It is the file's name without extension, except where
// a file was cut out of a larger one and keeps that one's name: the server
// core's files log as "pandel", the markup as "window", the factory reset
// as "reset".
#define PANDEL_LOG(level, ...)                                                                     \
    ::pandel::debug_log((level), __func__, source_name, __LINE__, __VA_ARGS__)
