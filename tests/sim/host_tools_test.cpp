// The simulator and the host tools against bad input: a clock step past
// the clock's end, a flood of control connections, links in the state
// directory, a umask that opens everything, a control socket that answers
// with more than any simulator would, and files that are not what a tool
// reads (a device, a pipe, a directory, a file bigger than its kind).
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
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
    // The copy takes the terminating zero along and has no bound of its own, so the path must be
    // shorter than sun_path.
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
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses. Searching for the last ')' and stepping over it and the space after it lands on
    // field 3, the state, whatever the name is.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt: fields 3 to 13
        fields >> skip;
    // With fields 3 to 13 skipped, the next two are 14 and 15, the user and the system time.
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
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
    // The first step is the largest signed 64-bit number, so adding it to 1500 overflows. The
    // second is 2^61, which fits by itself and still fits after the addition, but multiplied by
    // 1000 it is 125 * 2^64 and wraps to 0 in 64 bits. A check of the sum alone would let it
    // through.
    for (const char *ms : {"9223372036854775807", "2305843009213693952"}) {
        SCOPED_TRACE(ms);
        run_result r = sim.ctl({"sim", "advance", ms});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("would run the clock past its end"), std::string::npos) << r.err;
    }
    // The clock must still stand at the 1500 of the accepted step: a refused one may not move it
    // part of the way.
    run_result time = sim.ctl({"sim", "time"});
    EXPECT_EQ(time.status, 0) << time.err;
    EXPECT_EQ(time.out, "1500\n");
}

TEST(sim_host_tools, out_of_descriptors_the_control_socket_waits_instead_of_spinning) {
    temp_dir dir;
    // The limit belongs to the whole test process and children inherit it, so it is lowered just
    // around the start and put back on the throwing path too. It has to be back before the loop
    // below, which may hold up to 100 descriptors in this process, more than the lowered 64.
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
    // The ticks are read from the child that server_child finds, not from sim->pid: a spin in the
    // child would not show in the parent's own times.
    pid_t server = server_child(sim->pid);
    ASSERT_GT(server, 0);

    std::vector<int> held;
    const std::string control = sim->socket + ".sim";
    // 100 attempts against a limit of 64 descriptors leave connections queued that the simulator
    // cannot accept, which keeps its listening socket readable. Attempts beyond the backlog give
    // -1 and are not kept, so the number held varies.
    for (int i = 0; i < 100; ++i) {
        int fd = connect_without_waiting(control);
        if (fd >= 0)
            held.push_back(fd);
    }
    // The pause lets the burst of accepted connections settle, so that the measured second holds
    // just the steady state.
    std::this_thread::sleep_for(200ms);
    long before = cpu_ticks(server);
    std::this_thread::sleep_for(1s);
    long used = cpu_ticks(server) - before;
    // A loop that spins on the readable socket burns the whole second.
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks in one second: " << used;

    // Closing the held connections gives the simulator its descriptors back; the command after it
    // shows that it waited and was not stuck for good.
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
        // The inner scope closes the stream, so all 3 MiB are in the file before the simulator
        // starts and the size compared at the end is reliable.
        std::ofstream out(other, std::ios::binary);
        out << std::string(3 << 20, 'p');
    }
    ASSERT_EQ(::symlink(other.c_str(), (state + "/dev/fla5").c_str()), 0);
    run_result r = run_program(
        {PANDEL_SIM_BIN, "--state", state, "--socket", dir.path + "/p.0", "--port", "0"}, "",
        10000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(state + "/dev/fla5 is a symbolic link"), std::string::npos) << r.err;
    // The size shows that the target was neither cut nor resized through the link: 3 << 20 is
    // 3145728 bytes.
    EXPECT_EQ(read_whole_file(other).size(), std::size_t{3} << 20);
}

TEST(sim_host_tools, the_control_socket_is_owner_only_whatever_the_umask) {
    temp_dir dir;
    // The umask is process-wide and inherited by the simulator. At 0 it takes no bits away, so a
    // socket made by a plain bind would be open to everybody. It is restored on both paths, or
    // later tests would create their files with it.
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
    // Masking with 07777 drops the file type bits and keeps the permissions along with the set-id
    // and sticky bits, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A control socket of a program that is not a simulator: it greets like
// one, then answers the first command with `answer`.
struct fake_simulator {
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns, even if serve has not reached accept yet.
    fake_simulator(const std::string &path, std::string answer) : reply(std::move(answer)) {
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listen_fd, 4);
        thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes a serve still blocked in accept, which a close alone would not do, so
    // that join returns when no client ever came. A serve blocked in send gets free only when its
    // peer closes or reads, so the client should have ended before this runs.
    ~fake_simulator() {
        done = true;
        ::shutdown(listen_fd, SHUT_RDWR);
        ::close(listen_fd);
        thread.join();
    }
    // Takes a single connection and does not look at the command it receives: the reply is the
    // same for each. MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a
    // SIGPIPE that would kill the test process.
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
        // The stream holds no line feed. After "ok time=" it makes an answer line that never ends,
        // and after a snapshot header it supplies data without end, so pandelctl has to stop by a
        // limit of its own.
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
    // The announced sizes test two scales: 9000000000 does not fit in 32 bits, while 200000 is
    // small enough to allocate without trouble and is refused only if it is compared with what a
    // frame can need.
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
        // The fake listens on f.0.sim while the tool is given f.0, because pandelctl adds the
        // ".sim" for its control connection.
        std::vector<std::string> argv = {PANDELCTL_BIN, "--socket", dir.path + "/f.0"};
        for (const std::string &a : r.args)
            argv.push_back(a == "OUT" ? dir.path + "/out.png" : a);
        run_result got = run_program(argv, "", 10000);
        EXPECT_NE(got.status, 0);
        EXPECT_NE(got.status, -1) << "pandelctl did not exit by itself";
        EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
        // The refusal has to come before the output file is created, so not even an empty one may
        // be left.
        EXPECT_NE(access((dir.path + "/out.png").c_str(), F_OK), 0) << "a picture was written";
    }
}

TEST(sim_host_tools, every_file_a_tool_reads_is_checked_before_a_byte_of_it_is_read) {
    temp_dir dir;
    sim_process sim(dir.path, {"--virtual-clock"});
    // Nobody opens the other end of this pipe, so a tool that opens it for reading in the plain
    // blocking way would hang there instead of reporting it.
    const std::string pipe = dir.path + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string folder = dir.path + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A file one byte over the limit of its kind, without its bytes on disk.
    auto sparse = [&](const std::string &name, off_t size) {
        const std::string path = dir.path + "/" + name;
        // The temporary stream creates the file, or empties the one left by the previous tool, and
        // closes it at once; truncate then extends it as a hole. For the 16 MiB limit that gives
        // 16777217 bytes.
        std::ofstream{path};
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path;
    };
    const std::string out = dir.path + "/out";
    const std::string script = dir.path + "/golden.pdl";
    enum class kind { zero_device, named_pipe, directory, too_big };
    struct tool {
        const char *name;
        // The golden frame has no FILE among its arguments: its file is named inside the script,
        // which is rewritten for each case below.
        std::vector<std::string> argv; // FILE: the file under test
        off_t limit;
        bool takes_devices; // a region on the board is a device
    };
    std::vector<tool> tools = {
        {"a script",
         {PANDELCTL_BIN, "--socket", sim.socket, "sim", "run", "FILE"},
         16 << 20,
         false},
        {"a golden frame",
         {PANDELCTL_BIN, "--socket", sim.socket, "sim", "run", script},
         4 << 20,
         false},
        {"a registry image", {PANDEL_SYSCFG_BIN, "--device", "FILE", "list"}, 1 << 20, true},
#ifdef PANDEL_PICTURE_BIN
        {"a picture to convert",
         {PANDEL_PICTURE_BIN, "to-bmp", "wallpaper", "FILE", out},
         4 << 20,
         false},
        {"a panel BMP to convert", {PANDEL_PICTURE_BIN, "to-png", "FILE", out}, 4 << 20, false},
#endif
    };
    const kind kinds[] = {kind::zero_device, kind::named_pipe, kind::directory, kind::too_big};
    for (const tool &t : tools) {
        for (kind k : kinds) {
            std::string file = k == kind::zero_device  ? "/dev/zero"
                               : k == kind::named_pipe ? pipe
                               : k == kind::directory  ? folder
                                                       : sparse("big", t.limit + 1);
            const char *says = k == kind::zero_device  ? "is a character device, not a regular file"
                               : k == kind::named_pipe ? "is a named pipe, not a regular file"
                               : k == kind::directory  ? "is a directory, not a regular file"
                                                       : "a file of its kind can be";
            // The registry tool accepts devices, so /dev/zero gets past the type check and has to
            // fail on its content instead.
            if (t.takes_devices && k == kind::zero_device)
                says = "no valid registry header"; // read as a region of 0 bytes
            SCOPED_TRACE(std::string(t.name) + " from " + file);
            {
                std::ofstream golden(script);
                golden << "expect-frame " << file << "\n";
            }
            // Works on a copy, so that the FILE placeholder is still there for the next kind of
            // file.
            std::vector<std::string> argv = t.argv;
            for (std::string &a : argv)
                if (a == "FILE")
                    a = file;
            auto start = std::chrono::steady_clock::now();
            run_result r = run_program(argv, "", 10000);
            // Above 0 and not merely different from it: a negative status would mean that the tool
            // did not exit by itself.
            EXPECT_GT(r.status, 0) << "the tool did not refuse the file by itself";
            EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
            EXPECT_NE(access(out.c_str(), F_OK), 0) << "something was written";
        }
    }
}

TEST(sim_host_tools, a_script_line_from_a_pipe_is_not_read_past_a_mebibyte) {
    temp_dir dir;
    sim_process sim(dir.path, {"--virtual-clock"});
    // Two MiB and no line end, after a line that runs.
    run_result r = sim.ctl({"sim", "run", "-"}, "time\n" + std::string(2 << 20, 'x'));
    EXPECT_EQ(r.status, 1) << r.err.substr(0, 200);
    EXPECT_NE(r.err.find("-:2: a line runs over 1048576 bytes"), std::string::npos)
        << r.err.substr(0, 200);
}

TEST(sim_host_tools, a_state_directory_file_that_is_not_a_plain_file_stops_the_start) {
    struct row {
        const char *name;
        const char *path; // under the state directory, or in the pictures' folder
        bool picture;
    };
    const row rows[] = {
        {"a registry image that is a pipe", "/dev/syscfg", false},
        {"a flash image that is a pipe", "/dev/fla6", false},
        {"a picture that is a pipe", "/startup.bmp", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        const std::string state = dir.path + "/state", icons = dir.path + "/icons";
        // The parent stands before its dev folder in the list, as mkdir makes one level at a time.
        for (const std::string &d : {state, state + "/dev", icons})
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
        const std::string pipe = (r.picture ? icons : state) + r.path;
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        run_result got = run_program({PANDEL_SIM_BIN, "--state", state, "--icons", icons,
                                      "--socket", dir.path + "/p.0", "--port", "0"},
                                     "", 10000);
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.err.find(pipe + " is a named pipe, not a regular file"), std::string::npos)
            << got.err;
    }
}

TEST(sim_host_tools, what_is_removed_from_the_state_directory_comes_back_at_the_next_boot) {
    struct row {
        const char *name;
        const char *removed; // under the state directory; "" the directory itself
    };
    const row rows[] = {
        {"the whole state directory", ""},
        {"the registry image", "/dev/syscfg"},
        {"the service controller's pipe", "/tmp/svcctl"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        sim_process sim(dir.path, {"--virtual-clock", "--set", "SIP_LOCAL_PHONE_NUM=204"});
        struct stat first {};
        ASSERT_EQ(::stat(sim.state.c_str(), &first), 0);
        // With an empty suffix the path is the state directory itself, so everything goes while
        // the simulator is still running.
        std::filesystem::remove_all(sim.state + r.removed);

        // Polls up to 300 times at 50 ms, about 15 seconds, since a boot finishes some time after
        // the request for it was answered. The count starts at 1, so the restart must bring 2 and
        // the reboot through the pipe 3.
        auto booted = [&](long boot) {
            for (int i = 0; i < 300 && sim.state_field("boot") != boot; ++i)
                std::this_thread::sleep_for(50ms);
            return sim.state_field("boot") == boot;
        };
        http_answer restart = http_exchange(
            sim.port, "POST /api/restart HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sim.port) +
                          "\r\nX-Pandel-Client: test\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(restart.status, 200) << restart.raw;
        ASSERT_TRUE(booted(2));

        struct stat again {};
        ASSERT_EQ(::stat(sim.state.c_str(), &again), 0);
        EXPECT_EQ(again.st_mode & 07777, first.st_mode & 07777);
        // The registry as a fresh directory has it, --set included.
        const std::string registry = sim.state + "/dev/syscfg";
        for (auto [key, value] : {std::pair{"LCD", "1"}, std::pair{"SIP_LOCAL_PHONE_NUM", "204"}}) {
            run_result got = run_program({PANDEL_SYSCFG_BIN, "--device", registry, "get", key});
            EXPECT_EQ(got.out, std::string(value) + "\n") << key << ": " << got.err;
        }
        // The service controller reads the pipe that is there now: a reboot
        // asked for on it is carried out.
        int svcctl = ::open((sim.state + "/tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(svcctl, 0) << std::strerror(errno);
        EXPECT_EQ(::write(svcctl, "start reboot\n", 13), 13);
        ::close(svcctl);
        EXPECT_TRUE(booted(3));
    }
}

} // namespace
} // namespace pandel::testing
