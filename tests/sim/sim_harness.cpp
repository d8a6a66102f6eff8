#include "tests/sim/sim_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pandel::testing {

namespace {

std::vector<char *> c_args(std::vector<std::string> &args) {
    std::vector<char *> out;
    for (auto &a : args)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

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

pid_t spawn(std::vector<std::string> argv, const std::string &in_path, const std::string &out_path,
            const std::string &err_path, const std::vector<std::string> &env) {
    std::vector<char *> args = c_args(argv);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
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
        _exit(127);
    }
    return pid;
}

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

run_result background_program::finish(int timeout_ms) {
    run_result r;
    r.status = wait_for(pid, timeout_ms);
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
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
            throw std::runtime_error("pandel-sim did not start: " + startup_output +
                                     read_whole_file(dir + "/sim.err"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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

long sim_process::state_field(const std::string &name) {
    run_result r = ctl({"sim", "state"});
    std::smatch m;
    std::regex field("(^| )" + name + "=([0-9-]+)");
    if (r.status != 0 || !std::regex_search(r.out, m, field))
        return -1000;
    return std::stol(m[2]);
}

std::string sim_process::http_get(const std::string &path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto res = client.Get(path.c_str());
    if (!res || res->status != 200)
        return "";
    return res->body;
}

} // namespace pandel::testing
