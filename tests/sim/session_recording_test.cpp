// The page's session recording never holds the page server: a start or a
// stop that waits for a server that does not answer leaves the page, its
// state and its streams served, and is answered once the server is back.
// A start on a disk that takes nothing says so in its answer.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace pandel::testing {
namespace {

using namespace std::chrono_literals;

struct page {
    explicit page(sim_process &s) : sim(s), host("127.0.0.1:" + std::to_string(s.port)) {}

    std::string post_head(const std::string &target) const {
        return "POST " + target + " HTTP/1.1\r\nHost: " + host +
               "\r\nX-Pandel-Client: test\r\nConnection: close\r\n\r\n";
    }
    http_answer post(const std::string &target) const {
        return http_exchange(sim.port, post_head(target));
    }
    // A POST whose answer is read later.
    int post_later(const std::string &target) const {
        int fd = http_connect(sim.port);
        std::string head = post_head(target);
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        return fd;
    }
    static http_answer answer_of(int fd, int timeout_ms) {
        http_answer a = http_parse(http_read_all(fd, timeout_ms));
        ::close(fd);
        return a;
    }
    // How long the page's state takes to come.
    std::chrono::milliseconds state_latency() const {
        auto start = std::chrono::steady_clock::now();
        http_answer a = http_exchange(
            sim.port, "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
            5000);
        EXPECT_EQ(a.status, 200);
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    // A POST sent while the server process is stopped: the page must keep
    // answering meanwhile. The server then goes on and the answer is read.
    http_answer post_with_server_stopped(pid_t child, const std::string &target,
                                         int timeout_ms) const {
        EXPECT_EQ(::kill(child, SIGSTOP), 0);
        int fd = post_later(target);
        std::this_thread::sleep_for(300ms);
        EXPECT_LT(state_latency(), 1000ms) << "the page server waited for the recorder";
        EXPECT_EQ(::kill(child, SIGCONT), 0);
        return answer_of(fd, timeout_ms);
    }

    sim_process &sim;
    std::string host;
};

TEST(session_recording, a_start_and_a_stop_waiting_for_the_server_leave_the_page_served) {
    temp_dir dir;
    sim_process sim(dir.path, {"--virtual-clock"});
    page p(sim);
    const pid_t child = server_child(sim.pid);
    ASSERT_GT(child, 0);

    // The server holds still: the recorder's feed gets no greeting.
    http_answer started = p.post_with_server_stopped(child, "/api/session/start", 10000);
    EXPECT_EQ(started.status, 200) << started.raw;
    EXPECT_NE(started.body.find("\"recording\":true"), std::string::npos) << started.body;

    EXPECT_EQ(p.post("/api/key?code=83").status, 200);

    // The stop waits for the server to say it has settled.
    http_answer stopped = p.post_with_server_stopped(child, "/api/session/stop", 15000);
    EXPECT_EQ(stopped.status, 200) << stopped.raw;
    EXPECT_NE(stopped.body.find("\"recording\":false"), std::string::npos) << stopped.body;
    EXPECT_NE(stopped.body.find("\"error\":\"\""), std::string::npos) << stopped.body;
    const std::string script = read_whole_file(sim.state + "/recordings/session-1/session.pdl");
    EXPECT_NE(script.find("press 83"), std::string::npos) << script;

    // And a second stop has nothing to stop.
    EXPECT_EQ(p.post("/api/session/stop").status, 409);
}

// A file system of its own under the recordings, in a mount namespace of
// this process (and the simulator it starts), filled to the last byte.
struct full_disk {
    // room: bytes left free, in whole pages of 4 KiB.
    explicit full_disk(const std::string &at, std::size_t room = 0) : path(at) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why = std::string("no mount namespace here: ") + std::strerror(errno);
            return;
        }
        if (::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16k") != 0) {
            why = std::string("no tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted = true;
        std::ofstream fill(path + "/fill", std::ios::binary);
        fill << std::string((16 << 10) - room, 'x');
    }
    ~full_disk() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    full_disk(const full_disk &) = delete;
    full_disk &operator=(const full_disk &) = delete;

    std::string path, why;
    bool mounted = false;
};

TEST(session_recording, a_start_on_a_full_disk_says_so_at_once) {
    temp_dir dir;
    const std::string recordings = dir.path + "/state/recordings";
    ASSERT_EQ(::mkdir((dir.path + "/state").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(recordings.c_str(), 0755), 0);
    full_disk disk(recordings);
    if (!disk.mounted)
        GTEST_SKIP() << disk.why;
    sim_process sim(dir.path, {"--virtual-clock"});
    page p(sim);

    auto start = std::chrono::steady_clock::now();
    http_answer a = p.post("/api/session/start");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(a.status, 507) << a.raw;
    EXPECT_NE(a.body.find("\"recording\":false"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("No space left on device"), std::string::npos) << a.body;
    // Nothing under way: the next start is tried afresh, a stop has nothing to stop.
    EXPECT_EQ(p.post("/api/session/stop").status, 409);
    EXPECT_EQ(p.post("/api/session/start").status, 507);
}

TEST(session_recording, a_golden_frame_the_disk_refuses_is_the_sessions_error) {
    temp_dir dir;
    const std::string recordings = dir.path + "/state/recordings";
    ASSERT_EQ(::mkdir((dir.path + "/state").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(recordings.c_str(), 0755), 0);
    full_disk disk(recordings, 4 << 10); // a page: the script, and no more
    if (!disk.mounted)
        GTEST_SKIP() << disk.why;
    sim_process sim(dir.path, {"--virtual-clock"});
    page p(sim);

    http_answer started = p.post("/api/session/start");
    ASSERT_EQ(started.status, 200) << started.raw;
    EXPECT_EQ(p.post("/api/session/mark?name=idle").status, 200);
    http_answer stopped = p.post("/api/session/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.raw;
    EXPECT_NE(stopped.body.find("\"error\":\"the golden frame was not kept: cannot write "),
              std::string::npos)
        << stopped.body;
    EXPECT_NE(stopped.body.find("No space left on device"), std::string::npos) << stopped.body;
    EXPECT_NE(stopped.body.find("\"frames\":0"), std::string::npos) << stopped.body;
}

} // namespace
} // namespace pandel::testing
