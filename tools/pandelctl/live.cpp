// Replay against a client program: the script keeps the keys and the clock
// and checks the frames; the program plays the clients, and what it sends
// and is sent is taken from the simulator's trace.
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/sim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pandel::ctl {
namespace {

constexpr int wait_ms = 2000;

using kind = replay::session_event::kind;

// Reads the feed into the queues until the one wanted has a record or
// the time is up.
bool pump_until(live_clients &live, std::deque<replay::session_event> &queue, int timeout_ms,
                std::string &error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (queue.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left < 0)
            return false;
        std::string line;
        int r = live.feed.next_line(line, static_cast<int>(std::min<long long>(left, 200)));
        if (r < 0) {
            error = "the simulator's trace ended (a reboot is not followed with --client-program)";
            return false;
        }
        replay::session_event e;
        if (r == 0 || !replay::feed_event(line, e) || e.client == 0)
            continue;
        auto it = live.label_of.find(e.client);
        if (it == live.label_of.end())
            it = live.label_of.emplace(e.client, live.next_label++).first;
        int label = it->second;
        if (e.what == kind::command)
            live.commands[label].push_back(e);
        else if (e.what == kind::packet)
            live.packets[label].push_back(e);
        else if (e.what == kind::connected || e.what == kind::closed)
            live.lifecycle[label].push_back(e);
    }
    return true;
}

std::string frame_bytes(const replay::session_event &e) {
    char length[8];
    std::snprintf(length, sizeof length, "%04zu", e.payload.size());
    return std::string(1, static_cast<char>(e.code)) + length + e.payload;
}

} // namespace

int live_start(sim_context &ctx, const std::string &command, std::string &error) {
    ctx.live = std::make_unique<live_clients>();
    if (!ctx.live->feed.open(ctx.control.path, error))
        return exit_no_server;
    pid_t pid = fork();
    if (pid < 0) {
        error = "cannot start the client program";
        return exit_failed;
    }
    if (pid == 0) {
        // A group of its own, so that the end of the run reaches whatever
        // the shell line started.
        setpgid(0, 0);
        setenv("PANDEL_SOCKET", ctx.client_path.c_str(), 1);
        // The program's output goes to standard error: standard output is
        // the run's summary.
        dup2(2, 1);
        std::string line = "exec " + command;
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    ctx.live->program = pid;
    return 0;
}

void live_stop(sim_context &ctx) {
    if (!ctx.live || ctx.live->program <= 0)
        return;
    ::kill(-ctx.live->program, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(ctx.live->program, nullptr, WNOHANG) == ctx.live->program) {
            ctx.live->program = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-ctx.live->program, SIGKILL);
    waitpid(ctx.live->program, nullptr, 0);
    ctx.live->program = -1;
}

int live_command(sim_context &ctx, const std::string &frame, std::string &error) {
    live_clients &live = *ctx.live;
    auto &queue = live.commands[ctx.current];
    if (!pump_until(live, queue, wait_ms, error)) {
        if (error.empty())
            error = "client " + std::to_string(ctx.current) + " sent nothing within 2 s; the " +
                    "recording has " + show_bytes(frame);
        return exit_failed;
    }
    std::string sent = frame_bytes(queue.front());
    queue.pop_front();
    if (sent != frame) {
        ctx.notes.push_back("client " + std::to_string(ctx.current) + " sent " + show_bytes(sent) +
                            " where the recording has " + show_bytes(frame));
        std::fprintf(stderr, "pandelctl: note: %s\n", ctx.notes.back().c_str());
    }
    // The server has read it: what it drew is in the next snapshot.
    std::string reply;
    return control_call(ctx.control, "sync", reply, error) < 0 ? exit_failed : 0;
}

int live_expect(sim_context &ctx, const std::string &packet, std::string &error) {
    live_clients &live = *ctx.live;
    auto &queue = live.packets[ctx.current];
    if (!pump_until(live, queue, wait_ms, error)) {
        if (error.empty())
            error = "expected " + show_bytes(packet) + " for client " +
                    std::to_string(ctx.current) + ", it was sent nothing within 2 s";
        return exit_failed;
    }
    std::string got = queue.front().payload;
    queue.pop_front();
    if (got != packet) {
        error = "expected " + show_bytes(packet) + ", client " + std::to_string(ctx.current) +
                " was sent " + show_bytes(got);
        return exit_failed;
    }
    return 0;
}

int live_expect_none(sim_context &ctx, std::string &error) {
    live_clients &live = *ctx.live;
    auto &queue = live.packets[ctx.current];
    pump_until(live, queue, 0, error);
    if (queue.empty())
        return 0;
    error = "expected no packet, client " + std::to_string(ctx.current) + " was sent " +
            show_bytes(queue.front().payload);
    return exit_failed;
}

int live_lifecycle(sim_context &ctx, bool connect, std::string &error) {
    live_clients &live = *ctx.live;
    auto &queue = live.lifecycle[ctx.current];
    // The program may connect before the script asks (its connection is
    // then already in the trace) or a moment after.
    if (!pump_until(live, queue, connect ? 10000 : wait_ms, error)) {
        if (error.empty())
            error = "client " + std::to_string(ctx.current) +
                    (connect ? " did not connect" : " did not close its connection");
        return exit_failed;
    }
    bool connected = queue.front().what == kind::connected;
    queue.pop_front();
    if (connected != connect) {
        error = "client " + std::to_string(ctx.current) +
                (connect ? " closed where the recording has it connect"
                         : " connected where the recording has it close");
        return exit_failed;
    }
    return 0;
}

} // namespace pandel::ctl
