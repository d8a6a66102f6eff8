// An in-process server for the frame and key fuzzers: pandel_init on the
// fuzz world's devices (recording display and backlight line, keypad pipe,
// small flash partitions, a settings record), real client sockets, and the
// checks that hold after every step whatever the clients sent:
//
// - every packet a client receives is well formed;
// - the server's connection list holds exactly the clients still connected,
//   and primary is one of them or none;
// - the factory reset starts only on a release of key 3 that reached the
//   key map more than 10 seconds (of the seconds counter) after a press of
//   key 3 that reached it, with no key-3 event between them, and then it
//   always starts;
// - once every client has gone and the server is shut down, the process
//   holds the descriptors it held before.
#pragma once

#include "fuzz/fuzz_env.h"
#include "tests/support/frames.h"

#include <memory>
#include <string>
#include <vector>

namespace pandel::fuzz {

struct harness_client {
    int fd = -1;
    std::string pending; // received bytes not yet parsed into packets
    int packets = 0;
};

class server_harness {
  public:
    server_harness();
    ~server_harness();
    server_harness(const server_harness &) = delete;
    server_harness &operator=(const server_harness &) = delete;

    // A new client; nullptr when max_clients are connected already.
    harness_client *connect();
    harness_client *client(std::uint8_t selector); // nullptr when none
    std::size_t clients() const { return clients_.size(); }
    void close(harness_client *c);
    void shutdown_write(harness_client *c);
    // Sends what the socket takes now; the rest is dropped.
    void send(harness_client *c, const std::string &bytes);
    // Reads and checks what has arrived.
    void drain(harness_client *c);
    void drain_all();

    // Loop passes until nothing more happens, then the checks.
    void pump();
    // One key byte through the keypad, and the factory-reset rule.
    void press(std::uint8_t raw);
    void advance(std::int64_t ms);
    int resets() const { return resets_; }

    static constexpr std::size_t max_clients = 6;

  private:
    void check_connections();
    std::vector<std::unique_ptr<harness_client>> clients_;
    // Clients that have shut down their sending side.
    std::vector<std::unique_ptr<harness_client>> listeners_;
    int baseline_descriptors_ = 0;
    int resets_ = 0;
    bool key3_press_seen_ = false;
    long long key3_press_second_ = 0;
};

// Frames as clients send them: command byte, four length digits, payload.
using testing::frame;

} // namespace pandel::fuzz
