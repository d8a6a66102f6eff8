/*
 * Checks the event loop and its helpers: timers, watched descriptors, listening sockets, queues
 * and the log. Time comes from a manual clock, so timers fire only when a test advances it or sets
 * it and runs a pass, and the due times can be checked exactly. Callbacks append to logs held by
 * the test, and the order and content of those logs is what the tests compare. Several callbacks
 * also stop timers or change registrations while the loop is in the middle of a pass.
 */
#include "platform/framework.h"

#include "tests/support/test_env.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace pandel {
namespace {

using framework_test = testing::test_env;

struct fired_log {
    std::vector<std::string> names;
    std::vector<std::int64_t> times;
};

// Its address is the callback's argument, so it has to stay in place while the timer can fire. The
// handle in self is filled in after create_timer, which needs that address first.
struct named_timer {
    fired_log *log;
    std::string name;
    timer_handle self = 0;
    bool stop_self = false;
    // 0 stands for no timer, which works because create_timer gives handles other than 0.
    timer_handle stop_other = 0;
};

void on_timer(void *arg) {
    auto *t = static_cast<named_timer *>(arg);
    t->log->names.push_back(t->name);
    // The clock is read inside the callback, so the log shows the time the loop had reached when
    // it fired the timer, not the end of the whole advance.
    t->log->times.push_back(current_clock().now_ms());
    if (t->stop_self)
        stop_timer(t->self);
    if (t->stop_other)
        stop_timer(t->stop_other);
}

TEST_F(framework_test, timers_are_created_stopped_and_fire_once_per_start_in_mode_1) {
    fired_log log;
    named_timer a{&log, "a", 0, false, 0};
    a.self = create_timer(1000, &a, on_timer);
    ASSERT_NE(a.self, 0u);
    EXPECT_FALSE(timer_running(a.self));
    // A timer that was created but not started must not fire, however far the clock moves.
    app_advance_clock(5000);
    EXPECT_TRUE(log.names.empty());

    // Started at 5000 with a period of 1000, so it is due at 6000: silent at 5999, fired one step
    // later, and not again in the 5000 that follow.
    start_timer(a.self, 1);
    app_advance_clock(999);
    EXPECT_TRUE(log.names.empty());
    app_advance_clock(1);
    app_advance_clock(5000);
    EXPECT_EQ(log.times, (std::vector<std::int64_t>{6000}));
    EXPECT_FALSE(timer_running(a.self));
    EXPECT_EQ(stop_timer(a.self), 0); // harmless when stopped
}

// The manual clock never runs backwards: a negative step leaves it, and
// every timer's due time, where they were.
TEST_F(framework_test, a_negative_advance_leaves_the_manual_clock_where_it_is) {
    fired_log log;
    named_timer a{&log, "a", 0, false, 0};
    a.self = create_timer(1000, &a, on_timer);
    app_advance_clock(500);
    start_timer(a.self, 1); // due at 1500
    app_advance_clock(-400);
    EXPECT_EQ(clock.now, 500);
    const timeval tv = clock.time_of_day();
    app_advance_clock(-10000);
    EXPECT_EQ(clock.time_of_day().tv_sec, tv.tv_sec);
    // 500 + 999 is 1499, one short of the due time. Had the negative steps moved the clock or the
    // timer, the two checks below would not meet at 1500.
    app_advance_clock(999);
    EXPECT_TRUE(log.names.empty());
    app_advance_clock(1);
    EXPECT_EQ(log.times, (std::vector<std::int64_t>{1500}));
}

TEST_F(framework_test, starting_a_running_timer_starts_its_period_anew) {
    fired_log log;
    named_timer a{&log, "a", 0, false, 0};
    a.self = create_timer(30000, &a, on_timer);
    start_timer(a.self, 1);
    app_advance_clock(20000);
    // The second start at 20000 moves the due time from 30000 to 50000. The clock then passes
    // 30000 in silence, which shows that the first due time is gone.
    start_timer(a.self, 1);
    app_advance_clock(20000);
    EXPECT_TRUE(log.names.empty());
    app_advance_clock(10000);
    EXPECT_EQ(log.times, (std::vector<std::int64_t>{50000}));
}

TEST_F(framework_test, mode_2_repeats_until_its_callback_stops_it) {
    fired_log log;
    named_timer periodic{&log, "p", 0, false, 0};
    periodic.self = create_timer(1500, &periodic, on_timer);
    start_timer(periodic.self, 2);
    // One advance over several periods fires the timer for each of them at its own due time. The
    // next one, 6000, lies beyond 4600.
    app_advance_clock(4600);
    EXPECT_EQ(log.times, (std::vector<std::int64_t>{1500, 3000, 4500}));

    periodic.stop_self = true;
    // This reaches 6100 and so fires the timer due at 6000, whose callback stops it. The long
    // advance after that must add nothing to the four entries.
    app_advance_clock(1500);
    app_advance_clock(10000);
    EXPECT_EQ(log.times.size(), 4u);
}

TEST_F(framework_test, timers_due_together_fire_in_start_order_and_a_stop_inside_a_callback_holds) {
    fired_log log;
    named_timer first{&log, "first", 0, false, 0}, second{&log, "second", 0, false, 0},
        third{&log, "third", 0, false, 0};
    first.self = create_timer(100, &first, on_timer);
    second.self = create_timer(100, &second, on_timer);
    third.self = create_timer(100, &third, on_timer);
    first.stop_other = third.self; // due in the same pass, stopped before its turn
    // The timers are started in another order than they were created, so the expected names show
    // that the order of starting counts.
    start_timer(second.self, 1);
    start_timer(first.self, 1);
    start_timer(third.self, 1);
    app_advance_clock(100);
    EXPECT_EQ(log.names, (std::vector<std::string>{"second", "first"}));
}

TEST_F(framework_test, run_once_fires_timers_due_on_the_manual_clock) {
    fired_log log;
    named_timer a{&log, "a", 0, false, 0};
    a.self = create_timer(10, &a, on_timer);
    start_timer(a.self, 1);
    // Setting the clock does not fire anything by itself; the pass below finds the timer due and
    // returns 1.
    clock.set(10);
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(log.names.size(), 1u);
}

struct sock_probe {
    int fd;
    std::vector<int> events;
    bool unregister_in_callback = false;
    // A mask of 0 leaves the registration alone.
    int switch_to_mask = 0;
};

void on_sock(void *arg, int revents) {
    auto *p = static_cast<sock_probe *>(arg);
    p->events.push_back(revents);
    char buf[16];
    // Taking the waiting bytes out keeps the same input from being reported again in the next
    // pass.
    if (revents & EVENT_IN)
        (void)read(p->fd, buf, sizeof buf);
    if (p->unregister_in_callback)
        unregister_sock(p->fd, p, on_sock);
    if (p->switch_to_mask)
        register_sock(p->fd, p->switch_to_mask, p, on_sock);
}

// Tests watch fds[0] and play the peer on fds[1]. The constructor uses EXPECT because the ASSERT
// macros cannot be used in a constructor.
struct socket_pair {
    socket_pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~socket_pair() {
        close(fds[0]);
        close(fds[1]);
    }
    int fds[2]{-1, -1};
};

TEST_F(framework_test, registering_again_replaces_the_mask) {
    socket_pair sp;
    sock_probe p{sp.fds[0], {}};
    register_sock(sp.fds[0], EVENT_IN, &p, on_sock);
    app_run_once(0);
    EXPECT_TRUE(p.events.empty()); // nothing to read, and output is not watched

    // The socket is now both writable and, after the write below, readable. Only output may be
    // reported, since the new mask takes the place of the old one and is not added to it.
    register_sock(sp.fds[0], EVENT_OUT, &p, on_sock);
    ASSERT_EQ(write(sp.fds[1], "x", 1), 1);
    app_run_once(0);
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0], EVENT_OUT); // the pending input is not reported

    // The second pass still reports output, and its callback then switches the mask to input. The
    // third pass therefore sees the byte that has been waiting since the write.
    p.switch_to_mask = EVENT_IN;
    app_run_once(0);
    p.switch_to_mask = 0;
    app_run_once(0);
    ASSERT_EQ(p.events.size(), 3u);
    EXPECT_EQ(p.events[2], EVENT_IN);
}

TEST_F(framework_test, unregister_inside_its_own_callback_ends_the_callbacks) {
    socket_pair sp;
    sock_probe p{sp.fds[0], {}};
    p.unregister_in_callback = true;
    // Input and output are both ready, so a second callback could come in the same pass or in the
    // next one. Neither may happen once the first has unregistered.
    register_sock(sp.fds[0], EVENT_IN | EVENT_OUT, &p, on_sock);
    ASSERT_EQ(write(sp.fds[1], "xyz", 3), 3);
    app_run_once(0);
    app_run_once(0);
    EXPECT_EQ(p.events.size(), 1u);
}

// A callback that queues a reply on another descriptor (a key handled on the
// keypad, its packet for a client) has that descriptor tried for output as
// soon as it returns, before the other descriptors ready in the same pass:
// a client that floods commands cannot hold the reply back for a pass. An
// answer a descriptor queues for itself leaves in a later pass, as before.
struct ordered_probe {
    std::vector<std::string> *order;
    std::string name;
    int fd;
    ordered_probe *reply = nullptr; // switched to output by this callback
    bool drop_reply = false;
};

void on_ordered(void *arg, int revents) {
    auto *p = static_cast<ordered_probe *>(arg);
    // A call that reports both kinds is logged as out.
    p->order->push_back(p->name + (revents & EVENT_OUT ? " out" : " in"));
    char buf[16];
    if (revents & EVENT_IN)
        (void)read(p->fd, buf, sizeof buf);
    // An idle socket is nearly always writable, so staying on output would bring a callback in
    // pass after pass.
    if (revents & EVENT_OUT)
        register_sock(p->fd, EVENT_IN, p, on_ordered);
    if (p->reply != nullptr) {
        // When reply is the probe itself, this is an answer queued on its own descriptor, which
        // must wait for a later pass.
        register_sock(p->reply->fd, EVENT_OUT, p->reply, on_ordered);
        if (p->drop_reply)
            unregister_sock(p->reply->fd, p->reply, on_ordered);
    }
}

TEST_F(framework_test, output_switched_on_by_a_callback_is_tried_before_the_rest_of_the_pass) {
    const struct {
        const char *name;
        bool drop_reply;
        bool own_answer; // the key's descriptor queues output for itself
        std::vector<std::string> order;
    } cases[] = {
        {"reply written at once", false, false, {"key in", "client out", "flooder in"}},
        {"reply unregistered again", true, false, {"key in", "flooder in"}},
        {"own answer after the pass", false, true, {"key in", "flooder in"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The probes and sockets of the previous case no longer exist, and new sockets may get the
        // same descriptor numbers, so old registrations must not live on.
        framework_reset();
        socket_pair key_pair, flooder_pair, client_pair;
        std::vector<std::string> order;
        ordered_probe client{&order, "client", client_pair.fds[0]};
        ordered_probe key{&order, "key", key_pair.fds[0], &client, c.drop_reply};
        ordered_probe flooder{&order, "flooder", flooder_pair.fds[0]};
        if (c.own_answer)
            key.reply = &key;
        register_sock(key.fd, EVENT_IN, &key, on_ordered);
        register_sock(flooder.fd, EVENT_IN, &flooder, on_ordered);
        // The client comes last and has no input waiting. Its output can come before the flooder's
        // input only if it is tried right after the key's callback.
        register_sock(client.fd, EVENT_IN, &client, on_ordered);
        ASSERT_EQ(write(key_pair.fds[1], "k", 1), 1);
        ASSERT_EQ(write(flooder_pair.fds[1], "f", 1), 1);
        // Exactly one pass is run, so an answer put off to a later pass is missing from the
        // expected order.
        app_run_once(0);
        EXPECT_EQ(order, c.order);
    }
}

TEST_F(framework_test, a_peer_that_hangs_up_is_reported_as_input_or_error) {
    socket_pair sp;
    sock_probe in{sp.fds[0], {}};
    // Only output is watched, as for a client with data still to be sent. The hang-up has to come
    // through as EVENT_OUT or EVENT_ERR, or the loop would give no sign of it.
    register_sock(sp.fds[0], EVENT_OUT, &in, on_sock);
    shutdown(sp.fds[1], SHUT_RDWR);
    app_run_once(0);
    ASSERT_FALSE(in.events.empty());
    EXPECT_NE(in.events.back() & (EVENT_OUT | EVENT_ERR), 0);
}

TEST_F(framework_test, unix_listen_replaces_only_a_stale_socket) {
    // unix_listen takes the path as the program knows it, while the std::filesystem calls need the
    // place under the test's root where the file really lies.
    std::string sock = real_path("/tmp/pandel.0");
    int first = unix_listen(-1, "/tmp/pandel.0");
    ASSERT_GE(first, 0);
    // A server still answering keeps its socket.
    EXPECT_EQ(unix_listen(-1, "/tmp/pandel.0"), -1);
    // Closing the descriptor leaves the socket's file behind with nobody answering, which is what
    // makes it stale.
    close(first);
    // The file of a server that is gone is replaced.
    int second = unix_listen(-1, "/tmp/pandel.0");
    EXPECT_GE(second, 0);
    close(second);

    std::filesystem::remove(sock);
    write_file("/tmp/pandel.0", "keep me");
    // A regular file in the way is refused and keeps its content, and so is a directory below.
    // Only a socket may be removed to make room.
    EXPECT_EQ(unix_listen(-1, "/tmp/pandel.0"), -1);
    EXPECT_EQ(read_file("/tmp/pandel.0"), "keep me");

    std::filesystem::remove(sock);
    std::filesystem::create_directory(sock);
    EXPECT_EQ(unix_listen(-1, "/tmp/pandel.0"), -1);
    EXPECT_TRUE(std::filesystem::is_directory(sock));
    std::filesystem::remove(sock);

    // A symbolic link is not followed, even to a stale socket.
    int target = unix_listen(-1, "/tmp/other.sock");
    ASSERT_GE(target, 0);
    // The target is made stale on purpose. Reached directly it would be replaced, so a refusal can
    // only be due to the link.
    close(target);
    std::filesystem::create_symlink(real_path("/tmp/other.sock"), sock);
    EXPECT_EQ(unix_listen(-1, "/tmp/pandel.0"), -1);
    EXPECT_TRUE(std::filesystem::is_symlink(sock));
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(real_path("/tmp/other.sock"))));
}

TEST_F(framework_test, queues_are_fifo_and_empty_when_zero) {
    // A zeroed queue is a valid empty one and needs no other setup; taking from it gives null.
    dataqueue q{};
    EXPECT_TRUE(dataqueue_is_empty(&q));
    EXPECT_EQ(dataqueue_getnext(&q), nullptr);
    int a = 1, b = 2, c = 3;
    dataqueue_add(&q, &a);
    dataqueue_add(&q, &b);
    EXPECT_EQ(dataqueue_getnext(&q), &a);
    // Adding after an item was taken checks that the new one goes behind b, which is still
    // waiting.
    dataqueue_add(&q, &c);
    EXPECT_EQ(dataqueue_getnext(&q), &b);
    EXPECT_EQ(dataqueue_getnext(&q), &c);
    EXPECT_TRUE(dataqueue_is_empty(&q));
    dataqueue_add(&q, &a);
    // The queue holds pointers to variables on the stack, so emptying it must not free what they
    // point to.
    dataqueue_empty(&q);
    EXPECT_TRUE(dataqueue_is_empty(&q));
}

TEST_F(framework_test, the_log_expands_percent_m_from_the_callers_errno) {
    errno = ENOENT;
    debug_log(1, "probe", "pandel", 7, "SYS ERROR: %m");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "SYS ERROR: No such file or directory");
    EXPECT_EQ(logs[0].function, "probe");
    EXPECT_EQ(logs[0].file, "pandel");
    // Logging has to leave errno as it was, so that a caller can log a failure first and still
    // test the cause afterwards.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(framework_test, a_log_line_on_standard_error_reads_level_function_file_line_message) {
    const struct {
        int level;
        int line;
        std::string message;
        std::string want;
    } cases[] = {
        {4, 38, "id=7 state=1", "<4> probe(bl:38): id=7 state=1\n"},
        {0, 0, "", "<0> probe(bl:0): \n"},
        {-12, -2147483647 - 1, "x", "<-12> probe(bl:-2147483648): x\n"},
        // Line ends of the message give way to the one line end.
        {2, 1015, "FAILED\n\n", "<2> probe(bl:1015): FAILED\n"},
        // Near the longest message the log keeps (1,023 bytes).
        {1, 9, std::string(1000, 'm'), "<1> probe(bl:9): " + std::string(1000, 'm') + "\n"},
    };
    for (const auto &c : cases) {
        // The trace is cut to 40 characters to keep the 1000-byte case from filling the output.
        SCOPED_TRACE(c.want.substr(0, 40));
        ::testing::internal::CaptureStderr();
        // The message goes in as an argument of %s, so a percent sign in it would not be read as a
        // conversion.
        debug_log(c.level, "probe", "bl", c.line, "%s", c.message.c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
    }
}

// The message debug_log keeps is what snprintf makes of the same format and
// arguments, whether the log formats it itself (%d, %s, %%) or leaves it to
// vsnprintf (anything else), cut off at 1,023 bytes alike.
#define EXPECT_LOGGED_AS_SNPRINTF(...)                                                             \
    do {                                                                                           \
        char want[1024];                                                                           \
        std::snprintf(want, sizeof want, __VA_ARGS__);                                             \
        logs.clear();                                                                              \
        debug_log(4, "probe", "bl", 1, __VA_ARGS__);                                               \
        ASSERT_EQ(logs.size(), 1u);                                                                \
        EXPECT_EQ(logs[0].message, want) << #__VA_ARGS__;                                          \
    } while (0)

TEST_F(framework_test, a_log_message_is_what_snprintf_makes_of_its_format) {
    // Longer than the 1,023 bytes that are kept, so the cut is tested both for a lone %s and for
    // one that follows other output, where "12345 " leaves room for 1017 of the letters.
    const std::string long_text(1100, 'x');
    EXPECT_LOGGED_AS_SNPRINTF("id=%d state=%d", 7, 1);
    // The smallest int has no positive counterpart, so code that negates a number before printing
    // its digits would get this one wrong.
    EXPECT_LOGGED_AS_SNPRINTF("%d|%d|%d|%d", 0, -1, -2147483647 - 1, 2147483647);
    EXPECT_LOGGED_AS_SNPRINTF("%s and %s.", "this", "");
    EXPECT_LOGGED_AS_SNPRINTF("100%% %s%%", "done");
    EXPECT_LOGGED_AS_SNPRINTF("no conversion at all");
    EXPECT_LOGGED_AS_SNPRINTF("%s", long_text.c_str());
    EXPECT_LOGGED_AS_SNPRINTF("%d %s", 12345, long_text.c_str());
    // Widths, hexadecimal, characters and longs are left to vsnprintf. The %d and %s among them
    // must still take the right arguments.
    EXPECT_LOGGED_AS_SNPRINTF("%5d|%x|%02x|%c|%ld|%s", 42, 255u, 7u, 'q', -5L, "tail");
}

} // namespace
} // namespace pandel
