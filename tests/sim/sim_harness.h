// Runs the real pandel-sim and pandelctl programs for the tests: a
// simulator on its own state directory, socket and free port, and the
// command line tools with their exit status and output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pandel::testing {

struct run_result {
    int status = -1; // exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs argv with input on its standard input; waits at most timeout_ms.
run_result run_program(const std::vector<std::string> &argv, const std::string &input = "",
                       int timeout_ms = 30000, const std::vector<std::string> &env = {});

// A program left running in the background, its output collected into
// files; finish() waits for it.
struct background_program {
    background_program(const std::vector<std::string> &argv, const std::string &dir);
    ~background_program();
    background_program(const background_program &) = delete;
    background_program &operator=(const background_program &) = delete;
    run_result finish(int timeout_ms = 15000);

    pid_t pid = -1;
    std::string out_path, err_path;
};

struct sim_process {
    // Starts pandel-sim --state dir/state --socket dir/p.0 --port 0 plus
    // extra, and waits until its control socket answers.
    sim_process(const std::string &dir, const std::vector<std::string> &extra);
    ~sim_process();
    sim_process(const sim_process &) = delete;
    sim_process &operator=(const sim_process &) = delete;

    // pandelctl --socket <socket> args...
    run_result ctl(const std::vector<std::string> &args, const std::string &input = "");
    // A field of `pandelctl sim state` ("on", "backlight", "frames", "boot").
    long state_field(const std::string &name);
    // GET on the page's server; empty on failure.
    std::string http_get(const std::string &path);

    std::string dir, state, socket;
    int port = 0;
    pid_t pid = -1;
    std::string startup_output;
};

std::string read_whole_file(const std::string &path);

// The server process a simulator's supervisor runs (the one that answers
// key presses), or -1.
pid_t server_child(pid_t supervisor);

// Plain HTTP over a socket of one's own, for requests no client library
// would send (a foreign Host, a body too big, one byte at a time).
struct http_answer {
    int status = 0; // 0: no answer
    std::string head, body, raw;
};
int http_connect(int port); // a connected socket to 127.0.0.1:port, or -1
// Reads until the peer closes or timeout_ms has passed.
std::string http_read_all(int fd, int timeout_ms);
http_answer http_parse(const std::string &raw);
// Sends request on a new connection and reads until the server closes.
http_answer http_exchange(int port, const std::string &request, int timeout_ms = 10000);

} // namespace pandel::testing
