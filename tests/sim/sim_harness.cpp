/*
 * Runs programs for the tests as child processes, with their output captured in files, and talks
 * plain HTTP to the simulator over loopback. Foreground and background runs both go through spawn
 * and wait_for, and the output files are read back once the child has ended. Starting a simulator
 * takes two steps: its port is read from what it prints, then pandelctl is asked to wait for the
 * server, so a constructed sim_process is ready for both ctl and http_get. The HTTP helpers open
 * one connection per request and read until the peer closes or time runs out.
 */
#include "tests/sim/sim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pandel::testing {

namespace {

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged.
// The closing null is what execv needs to find the end.
std::vector<char *> c_args(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (auto &a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Polls so that a hung child cannot hang the test. Gives the exit code, or -1 both for a child
// ended by a signal and for one killed here at the deadline.
int wait_for(pid_t pid, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Takes argv by value because execv wants writable strings. The env entries are set in the child
// alone, after the fork, so the test's own environment stays as it was.
pid_t spawn(std::vector<std::string> argv, const std::string &in_path, const std::string &out_path,
            const std::string &err_path, const std::vector<std::string> &env) {
    std::vector<char *> args = c_args(argv);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Without an input file the child reads end of file at once instead of sharing the test's
        // standard input.
        int in =
            in_path.empty() ? ::open("/dev/null", O_RDONLY) : ::open(in_path.c_str(), O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &e : env)
            putenv(const_cast<char *>(e.c_str()));
        execv(args[0], args.data());
        // Reached only when execv fails; the caller then sees exit status 127. _exit skips the
        // exit handlers and stream buffers copied from the test process.
        _exit(127);
    }
    return pid;
}

// The process id keeps parallel test programs apart and the counter keeps calls apart: the first
// run in a process gets names ending in -1.in, -2.out and -3.err.
std::string temp_name(const char *what) {
    static int counter = 0;
    return "/tmp/pandel-simtest-" + std::to_string(getpid()) + "-" + std::to_string(++counter) +
           "." + what;
}

} // namespace

std::string read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

run_result run_program(const std::vector<std::string> &argv, const std::string &input,
                       int timeout_ms, const std::vector<std::string> &env) {
    std::string in = temp_name("in"), out = temp_name("out"), err = temp_name("err");
    {
        // The inner block closes the stream, so the whole input is on disk before the child opens
        // it.
        std::ofstream f(in, std::ios::binary);
        f << input;
    }
    run_result r;
    r.status = wait_for(spawn(argv, in, out, err, env), timeout_ms);
    r.out = read_whole_file(out);
    r.err = read_whole_file(err);
    unlink(in.c_str());
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

background_program::background_program(const std::vector<std::string> &argv,
                                       const std::string &dir) {
    static int counter = 0;
    out_path = dir + "/bg" + std::to_string(++counter) + ".out";
    err_path = dir + "/bg" + std::to_string(counter) + ".err";
    pid = spawn(argv, "", out_path, err_path, {});
}

background_program::~background_program() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Sends no signal itself: a program that runs until told to stop must be signalled first, or it is
// killed at the timeout and the status is -1.
run_result background_program::finish(int timeout_ms) {
    run_result r;
    r.status = wait_for(pid, timeout_ms);
    // The child is reaped by now; this keeps the destructor from signalling a process id that may
    // belong to another process.
    pid = -1;
    r.out = read_whole_file(out_path);
    r.err = read_whole_file(err_path);
    return r;
}

sim_process::sim_process(const std::string &d, const std::vector<std::string> &extra)
    : dir(d), state(d + "/state"), socket(d + "/p.0") {
    std::vector<std::string> argv = {PANDEL_SIM_BIN, "--state", state, "--socket",
                                     socket,         "--port",  "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out = dir + "/sim.out";
    pid = spawn(argv, "", out, dir + "/sim.err", {});
    // The page's address is the last line it prints when it is ready.
    std::regex page("http://127\\.0\\.0\\.1:([0-9]+)/");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch m;
    for (;;) {
        startup_output = read_whole_file(out);
        if (std::regex_search(startup_output, m, page))
            break;
        // Noticing an early exit here makes a failed start show at once, with its output, rather
        // than after 20 seconds.
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
            throw std::runtime_error("pandel-sim did not start: " + startup_output +
                                     read_whole_file(dir + "/sim.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The match points into startup_output, so the port must be taken before that string changes.
    port = std::stoi(m[1]);
    run_result r = ctl({"sim", "wait", "20"});
    if (r.status != 0)
        throw std::runtime_error("the simulator's server did not answer: " + r.err);
}

sim_process::~sim_process() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        if (wait_for(pid, 10000) < 0)
            kill(pid, SIGKILL);
    }
}

run_result sim_process::ctl(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv = {PANDELCTL_BIN, "--socket", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, input);
}

// The name must follow a space or the start of the text, so asking for "frames" does not match
// "xframes=3". Gives -1000 when the command fails or the field is absent.
long sim_process::state_field(const std::string &name) {
    run_result r = ctl({"sim", "state"});
    std::smatch m;
    std::regex field("(^| )" + name + "=([0-9-]+)");
    if (r.status != 0 || !std::regex_search(r.out, m, field))
        return -1000;
    return std::stol(m[2]);
}

// An empty result can mean an empty body, a status other than 200 or no connection.
std::string sim_process::http_get(const std::string &path) {
    http_answer a =
        http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n");
    return a.status == 200 ? a.body : "";
}

int http_connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

std::string http_read_all(int fd, int timeout_ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        pollfd p{fd, POLLIN, 0};
        // The time left is checked first because poll takes a negative timeout as waiting forever.
        // The deadline covers the whole answer, so a slow trickle of bytes does not extend it, and
        // what has come by then is returned.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

http_answer http_parse(const std::string &raw) {
    http_answer a;
    a.raw = raw;
    std::size_t head_end = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos)
        return a;
    // The status follows the nine characters of "HTTP/1.1 ", and atoi stops at the space after it:
    // "HTTP/1.1 404 Not Found" gives 404.
    a.status = std::atoi(raw.c_str() + 9);
    a.head = raw.substr(0, head_end);
    a.body = raw.substr(head_end + 4);
    return a;
}

http_answer http_exchange(int port, const std::string &request, int timeout_ms) {
    int fd = http_connect(port);
    if (fd < 0)
        return {};
    std::size_t done = 0;
    while (done < request.size()) {
        // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test; an answer already sent is
        // still read.
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // The answers here end the connection (Connection: close or a refusal).
    http_answer a = http_parse(http_read_all(fd, timeout_ms));
    ::close(fd);
    return a;
}

// Takes the first child listed for the supervisor's main thread, or -1 when there is none or the
// list cannot be read.
pid_t server_child(pid_t supervisor) {
    std::ifstream in("/proc/" + std::to_string(supervisor) + "/task/" + std::to_string(supervisor) +
                     "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

} // namespace pandel::testing
