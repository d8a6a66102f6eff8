// An in-process server on virtual devices: real Unix sockets in the test's
// own directory, a keypad pipe, a recording display, a manual clock.
#pragma once

#include "server/pandel.h"
#include "tests/support/frames.h"
#include "tests/support/test_env.h"

#include <string>
#include <vector>

namespace pandel::testing {

// A client of the in-process server over a real socket.
struct test_client {
    explicit test_client(const std::string &socket_path);
    ~test_client();
    test_client(const test_client &) = delete;
    test_client &operator=(const test_client &) = delete;

    void send(const std::string &bytes) const;
    // A whole frame: command byte, four length digits, payload.
    void send_frame(char command, const std::string &payload) const;
    // Whatever has arrived by now (without waiting).
    std::string received();
    void close_now();

    int fd = -1;
    std::string buffer;
};

class server_test : public test_env {
  protected:
    server_test();

    // Starts the server; false if pandel_init failed.
    bool start();
    // Runs loop passes until nothing more happens (at most `passes`).
    void pump(int passes = 50);
    // Runs loop passes until the client has received at least n bytes.
    std::string receive(test_client &client, std::size_t n, int passes = 200);
    void press(unsigned char code);

    std::unique_ptr<test_client> connect();
    // Stores the settings text (lines KEY="value") in the registry record
    // "syscfg" of a fresh "/dev/syscfg".
    void write_settings(const std::string &text);
    // Frames written to the panel so far.
    int frames() const { return devs->frames_written(); }
    pandel_ctx *ctx() const { return pandel_server(); }

    std::string socket_path;
};

} // namespace pandel::testing
