// The simulator and pandelctl against bad input: a clock step past the
// clock's end, a flood of control connections, links in the state
// directory, a umask that opens everything, and a control socket that
// answers with more than any simulator would.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pandel::testing {
namespace {

using namespace std::chrono_literals;

// Never blocks: with the backlog full the connection is refused at once.
int connect_without_waiting(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// The CPU time (user and system, in clock ticks) of a process so far.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt: fields 3 to 13
        fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
}

// The server process the supervisor runs.
pid_t server_child(pid_t supervisor) {
    std::ifstream in("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
                     "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

TEST(sim_host_tools, a_clock_step_past_the_clocks_end_is_refused_and_the_clock_kept) {
    temp_dir dir;
    sim_process sim(dir.path, {"--virtual-clock"});
    // The answer to a step tells the time after it.
    http_answer step = http_exchange(sim.port, "POST /api/advance?ms=1500 HTTP/1.1\r\nHost: "
                                               "127.0.0.1:" +
                                                   std::to_string(sim.port) +
                                                   "\r\nX-Pandel-Client: 1\r\nConnection: "
                                                   "close\r\n\r\n");
    EXPECT_EQ(step.body, "ok time=1500 boot=1\n");
    for (const char *ms : {"9223372036854775807", "2305843009213693952"}) {
        SCOPED_TRACE(ms);
        run_result r = sim.ctl({"sim", "advance", ms});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("would run the clock past its end"), std::string::npos) << r.err;
    }
    run_result time = sim.ctl({"sim", "time"});
    EXPECT_EQ(time.status, 0) << time.err;
    EXPECT_EQ(time.out, "1500\n");
}

TEST(sim_host_tools, out_of_descriptors_the_control_socket_waits_instead_of_spinning) {
    temp_dir dir;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    // The simulator inherits the low limit; this test keeps it only while
    // it starts one.
    setrlimit(RLIMIT_NOFILE, &low);
    std::unique_ptr<sim_process> sim;
    try {
        sim = std::make_unique<sim_process>(dir.path, std::vector<std::string>{"--virtual-clock"});
    } catch (...) {
        setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    pid_t server = server_child(sim->pid);
    ASSERT_GT(server, 0);

    std::vector<int> held;
    const std::string control = sim->socket + ".sim";
    for (int i = 0; i < 100; ++i) {
        int fd = connect_without_waiting(control);
        if (fd >= 0)
            held.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    long before = cpu_ticks(server);
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(server) - before;
    // A loop that spins on the readable socket burns the whole second.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks in one second: " << used;

    for (int fd : held)
        ::close(fd);
    run_result r = sim->ctl({"sim", "time"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(sim_host_tools, a_link_in_the_state_directory_is_refused_and_its_target_kept) {
    temp_dir dir;
    const std::string state = dir.path + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((state + "/dev").c_str(), 0700), 0);
    const std::string other = dir.path + "/precious";
    {
        std::ofstream out(other, std::ios::binary);
        out << std::string(3 << 20, 'p');
    }
    ASSERT_EQ(::symlink(other.c_str(), (state + "/dev/fla5").c_str()), 0);
    run_result r = run_program(
        {PANDEL_SIM_BIN, "--state", state, "--socket", dir.path + "/p.0", "--port", "0"}, "",
        10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(state + "/dev/fla5 is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(read_whole_file(other).size(), std::size_t{3} << 20);
}

TEST(sim_host_tools, the_control_socket_is_owner_only_whatever_the_umask) {
    temp_dir dir;
    mode_t saved = ::umask(0);
    std::unique_ptr<sim_process> sim;
    try {
        sim = std::make_unique<sim_process>(dir.path, std::vector<std::string>{});
    } catch (...) {
        ::umask(saved);
        throw;
    }
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat((sim->socket + ".sim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A control socket of a program that is not a simulator: it greets like
// one, then answers the first command with `answer`.
struct fake_simulator {
    fake_simulator(const std::string &path, std::string answer) : reply(std::move(answer)) {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listen_fd, 4);
        thread = std::thread([this] { serve(); });
    }
    ~fake_simulator() {
        done = true;
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }
    void serve() {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        std::string greeting = "pandel-sim boot=1 clock=virtual time=0\n";
        (void)::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        char buf[256];
        (void)::recv(fd, buf, sizeof buf, 0);
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Then bytes for as long as anybody reads them.
        std::string more(65536, 'z');
        while (!done && ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(fd);
    }
    int listen_fd = -1;
    std::string reply;
    std::atomic<bool> done{false};
    std::thread thread;
};

TEST(sim_host_tools, pandelctl_stops_at_an_answer_no_simulator_would_give) {
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string answer;
        const char *says;
    };
    const std::vector<row> rows = {
        {"a snapshot of 9 GB",
         {"sim", "snapshot", "OUT"},
         "ok png=9000000000\n",
         "snapshot: the simulator announced"},
        {"a snapshot over the largest PNG of a frame",
         {"sim", "snapshot", "OUT"},
         "ok png=200000\n",
         "snapshot: the simulator announced 200000 bytes"},
        {"an answer without a line end", {"sim", "time"}, "ok time=", "without a line end"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        fake_simulator fake(dir.path + "/f.0.sim", r.answer);
        std::vector<std::string> argv = {PANDELCTL_BIN, "--socket", dir.path + "/f.0"};
        for (const std::string &a : r.args)
            argv.push_back(a == "OUT" ? dir.path + "/out.png" : a);
        run_result got = run_program(argv, "", 10000);
        EXPECT_NE(got.status, 0);
        EXPECT_NE(got.status, -1) << "pandelctl did not exit by itself";
        EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
        EXPECT_NE(access((dir.path + "/out.png").c_str(), F_OK), 0) << "a picture was written";
    }
}

} // namespace
} // namespace pandel::testing
