// The documentation programs' server: the whole server in this process on
// virtual devices rooted in a directory, a manual clock, and clients over
// its real socket, so that the pages show what the server does.
#pragma once

#include "client/pandel_client.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "server/core_state.h"
#include "server/pandel.h"

#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace pandel::doc {

struct client {
    client() = default;
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    ~client() { close_now(); }
    void close_now() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // The packets that have arrived, in the wire form ("K00011").
    std::vector<std::string> take() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            packet_reader_feed(reader, buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        packet p;
        while (packet_reader_next(reader, p) == 1)
            out.push_back(packet_bytes(p));
        return out;
    }
    int fd = -1;
    packet_reader reader;
};

// One server from a fresh start; the devices and the clock are this
// process's until it goes.
struct world {
    explicit world(const std::string &root) : devs(root) {
        devs.add_display_and_gpio();
        devs.add_keypad();
        devs.keep_events = false;
        set_devices(&devs);
        set_clock(&clock);
    }
    ~world() {
        core_reset();
        set_clock(nullptr);
        set_devices(nullptr);
    }
    world(const world &) = delete;
    world &operator=(const world &) = delete;

    bool start() {
        if (pandel_init() != 0)
            return false;
        pump();
        return true;
    }
    // Runs the loop until nothing more happens.
    void pump() {
        for (int i = 0; i < 200; ++i)
            if (app_run_once(0) == 0)
                break;
    }
    void advance(int ms) {
        clock.now += ms;
        pump();
    }
    bool connect(client &c) {
        c.fd = client_connect(devs.resolve_path("/tmp/pandel.0"));
        pump();
        return c.fd >= 0;
    }
    bool send(client &c, const std::string &frame) {
        bool ok = client_send(c.fd, frame) == 0;
        pump();
        return ok;
    }
    void close(client &c) {
        c.close_now();
        pump();
    }
    bool key_byte(unsigned char byte) {
        bool ok = ::write(devs.keypad_feed_fd(), &byte, 1) == 1;
        pump();
        return ok;
    }

    virtual_devices devs;
    manual_clock clock;
};

// Sends standard output and error, where the server writes its traces and
// log lines, to /dev/null; the program's own messages go to the stream this
// returns, the error output it was started with (nullptr when that fails).
inline FILE *quiet_server_output() {
    int own_stderr = ::dup(2);
    if (own_stderr < 0 || std::freopen("/dev/null", "w", stdout) == nullptr)
        return nullptr;
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd < 0 || ::dup2(null_fd, 2) < 0)
        return nullptr;
    ::close(null_fd);
    return ::fdopen(own_stderr, "w");
}

inline std::string frame_of(char command, const std::string &payload) {
    std::string f;
    build_frame(f, command, payload);
    return f;
}

} // namespace pandel::doc
