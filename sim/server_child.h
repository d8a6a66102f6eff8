// The simulator's server process, its parts and the state they share:
// the device models (device_models.cpp) turn the server's device requests
// into the panel's state and trace records, the trace (child_trace.cpp)
// stamps each record and hands it to the supervisor, the control protocol
// (control_protocol.cpp) serves the control socket and its trace feed, and
// server_child.cpp puts them together and runs the daemon.
#pragma once

#include "sim/sim.h"
#include "sim/trace.h"

#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "server/pandel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace pandel::sim::server_process {

constexpr const char *flash_paths[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};

// The virtual devices with the client socket (and nothing else) left at
// its real place.
struct sim_devices final : device_ops {
    sim_devices(virtual_devices &devs, std::map<std::string, std::string> overrides)
        : inner(devs), path_overrides(std::move(overrides)) {}
    int open(const char *path, int flags, int mode) override {
        return inner.open(path, flags, mode);
    }
    ssize_t read(int fd, void *buf, size_t count) override { return inner.read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override {
        return inner.write(fd, buf, count);
    }
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override {
        return inner.ioctl(fd, request, arg);
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return inner.lseek(fd, offset, whence);
    }
    int close(int fd) override { return inner.close(fd); }
    void sync() override { inner.sync(); }
    std::string resolve_path(const char *path) override {
        if (path) {
            auto it = path_overrides.find(path);
            if (it != path_overrides.end())
                return it->second;
        }
        return inner.resolve_path(path);
    }

    virtual_devices &inner;
    std::map<std::string, std::string> path_overrides;
};

struct display_state {
    int on = 0;
    int dot[3] = {0, 0, 0};
    int backlight = 0;
    int frames = 0;
};

struct flash_session {
    std::size_t written = 0;
    bool all_zero = true;
};

struct control_client {
    int fd = -1;
    std::string in;
    std::string out;
    std::string reply; // waiting for the server to settle
    bool waiting = false;
    std::chrono::steady_clock::time_point since;
    // After "trace" the connection carries every trace record as a line
    // (a recorder's feed) and takes one command more: "sync", answered
    // once the server has settled, after every record before it, so that
    // a recorder that stops knows it has the whole session.
    bool tracing = false;
    // A clock step is answered once the loop has moved the clock this far
    // (it does so after the callback that asked for it, and a reply may be
    // tried before that).
    std::int64_t answer_at_ms = 0;
};

struct child_state {
    options opt;
    int boot = 0;
    int publish_fd = -1;
    std::unique_ptr<virtual_devices> devs;
    std::unique_ptr<sim_devices> wrapper;
    std::unique_ptr<manual_clock> clock;
    std::int64_t start_ms = 0;
    display_state display;
    std::map<std::string, flash_session> flash;
    int control_fd = -1;
    std::list<control_client> clients;
    timer_handle accept_timer = 0;
    bool accept_paused = false;

    trace_bus trace;
    std::uint64_t frame_number = 0; // frames of every boot so far
    std::map<const uiconn *, int> client_numbers;
    int next_client = 1;
};

// The one server process's state, set up by run_server_child.
extern child_state *child;
// The server's clock since its start.
std::int64_t sim_time();

// The trace (child_trace.cpp).
// A report to the supervisor on its pipe.
void publish(message type, const void *data, std::size_t size);
// A trace record, stamped with the time, the boot, the frame and the
// connections holding the screen.
void emit(trace_event e);
void emit_text(trace_kind kind, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The server's client traffic as trace records.
extern const pandel_observer traffic;
// "on=1 dot=171,74,203 backlight=15 frames=3 time=1234 boot=1"
std::string state_text();
void publish_state();

// The device models (device_models.cpp): every device event of the server.
void observe(const device_event &ev);

// The control protocol (control_protocol.cpp).
void control_accept(void *, int events);
// A trace record for every recorder's feed.
void feed_tracers(const trace_event &e);

} // namespace pandel::sim::server_process
