// Standard error into a pipe: one that nobody reads, one that is drained,
// and repeats folded on the manual clock.
#include "platform/framework.h"

#include "tests/support/test_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pandel {
namespace {

// Standard error goes into a pipe (of the usual 64 KiB) for the test's
// length; the test reads the other end when it wants to.
class log_stream_test : public testing::test_env {
  protected:
    log_stream_test() {
        std::fflush(stderr);
        saved_stderr = ::dup(2);
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        reader = p[0];
        ::fcntl(reader, F_SETFL, O_NONBLOCK);
        ::dup2(p[1], 2);
        ::close(p[1]);
        log_stream_fold(true);
    }
    ~log_stream_test() override {
        ::dup2(saved_stderr, 2);
        ::close(saved_stderr);
        ::close(reader);
    }

    std::string drain() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(reader, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    static int count(const std::string &text, const std::string &what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }

    int saved_stderr = -1;
    int reader = -1;
};

TEST_F(log_stream_test, a_stream_that_takes_nothing_drops_and_counts_and_says_so_later) {
    // Lines that differ, so that none is folded: far more than the pipe holds.
    constexpr int lines = 5000;
    for (int i = 0; i < lines; ++i)
        trace_err("line %04d of a log nobody reads\n", i);
    std::string got = drain();
    const int through = count(got, " of a log nobody reads\n");
    EXPECT_GT(through, 0);
    EXPECT_LT(through, lines);
    EXPECT_EQ(count(got, "dropped"), 0);
    // The lines that went through are the first ones, whole and in order.
    EXPECT_EQ(got.substr(0, 31), "line 0000 of a log nobody reads");

    // The stream takes writes again: the loop's next try, a second after
    // the last drop, says how many were dropped, once.
    EXPECT_EQ(log_stream_flush(), 1000);
    clock.sleep_ms(1000);
    EXPECT_EQ(log_stream_flush(), -1);
    got = drain();
    EXPECT_EQ(got, "log: " + std::to_string(lines - through) +
                       " lines dropped: the stream did not take them\n");
    trace_err("after\n");
    EXPECT_EQ(drain(), "after\n");
}

TEST_F(log_stream_test, the_count_comes_before_the_next_line_once_there_is_room) {
    for (int i = 0; i < 4000; ++i)
        debug_log(2, "f", "file", i, "failure number %d", i);
    const int through = count(drain(), "<2> f(file:");
    ASSERT_LT(through, 4000);
    debug_log(2, "f", "file", 1, "next");
    EXPECT_EQ(drain(), "log: " + std::to_string(4000 - through) +
                           " lines dropped: the stream did not take them\n<2> f(file:1): next\n");
}

TEST_F(log_stream_test, a_full_stream_is_tried_again_once_a_second) {
    for (int i = 0; i < 8000; ++i)
        trace_err("filling %d\n", i);
    // Still full: the count waits, and the loop is asked back in a second,
    // and again a second after that while the stream stays full.
    EXPECT_EQ(log_stream_flush(), 1000);
    clock.sleep_ms(1000);
    EXPECT_EQ(log_stream_flush(), 1000);
    drain();
    clock.sleep_ms(1000);
    EXPECT_EQ(log_stream_flush(), -1);
    EXPECT_EQ(count(drain(), "lines dropped"), 1);
}

TEST_F(log_stream_test, identical_lines_faster_than_five_a_second_are_folded) {
    for (int i = 0; i < 12; ++i) {
        trace_err("write oled failed: Input/output error\n");
        trace_err("key event 0x%02x\n", 0x40 + i); // all different: never folded
    }
    std::string got = drain();
    EXPECT_EQ(count(got, "write oled failed: Input/output error\n"), 5);
    EXPECT_EQ(count(got, "key event 0x"), 12);
    EXPECT_EQ(count(got, "repeated"), 0);

    // The second is over: one line stands for the seven held back.
    clock.sleep_ms(999);
    EXPECT_EQ(log_stream_flush(), 1);
    clock.sleep_ms(1);
    EXPECT_EQ(log_stream_flush(), -1);
    EXPECT_EQ(drain(), "message repeated 7 times: [write oled failed: Input/output error]\n");

    // A new second lets five through again; the sixth is held back until
    // the line comes again after its second.
    const std::string line = "write oled failed: Input/output error\n";
    for (int i = 0; i < 6; ++i)
        trace_err("%s", line.c_str());
    clock.sleep_ms(1000);
    trace_err("%s", line.c_str());
    std::string five;
    for (int i = 0; i < 5; ++i)
        five += line;
    EXPECT_EQ(drain(),
              five + "message repeated 1 times: [write oled failed: Input/output error]\n" + line);
}

} // namespace
TEST_F(log_stream_test, a_line_longer_than_the_format_buffer_is_written_and_folded_whole) {
    // Longer than the 1,400 bytes formatted in place; eight short lines
    // first fill every slot, so the long one takes a buffer too small for it.
    std::string lines;
    for (int i = 0; i < 8; ++i) {
        trace_err("short %d\n", i);
        lines += "short " + std::to_string(i) + "\n";
    }
    const std::string body(2000, 'x');
    for (int i = 0; i < 7; ++i)
        trace_err("%s\n", body.c_str());
    for (int i = 0; i < 5; ++i)
        lines += body + "\n";
    EXPECT_EQ(drain(), lines);
    clock.sleep_ms(1000);
    EXPECT_EQ(log_stream_flush(), -1);
    EXPECT_EQ(drain(), "message repeated 2 times: [" + body + "]\n");
}

} // namespace pandel
