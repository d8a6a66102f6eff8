// pandel-sim: the panel server on this machine. A supervisor process keeps
// the state directory (registry image, flash images, pictures, the service
// controller's endpoint), serves the web page, and runs the server itself in
// a child process on simulated devices; "start reboot" restarts that child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pandel::sim {

constexpr std::size_t frame_size = 61440; // 160 x 128, three 6-bit bytes a pixel
constexpr std::size_t registry_image_size = 33536;
constexpr std::size_t default_flash_size = 1 << 20;
constexpr int default_port = 8160;

struct options {
    std::string state_dir;
    std::string socket = "/tmp/pandel.0";
    std::string icon_dir;
    int port = default_port;
    bool virtual_clock = false;
    std::size_t flash_size = default_flash_size;
    std::vector<std::pair<std::string, std::string>> settings; // --set KEY=VALUE
    bool verbose = false;                                      // server output on the terminal
    std::uint64_t frame_base = 0; // frames shown by earlier boots of this run
};

// The control socket of the running server: the client socket's path and ".sim".
std::string control_socket_path(const std::string &client_socket);

// Messages from the server process to the supervisor, on a pipe: one type
// byte, the payload length as four bytes little-endian, the payload.
enum class message : char {
    frame = 'F', // the 61440 bytes last written to the panel
    trace = 'T', // one trace record (sim/trace.h)
    state = 'S', // "on=1 dot=171,74,203 backlight=15 time=1234"
};

// The server process: simulated devices under the state directory, the
// control socket, then the daemon's own entry point. Does not return.
int run_server_child(const options &opt, int boot, int publish_fd);

// The supervisor: prepares the state directory, serves the page, runs and
// restarts the server. Returns the exit status.
int run_supervisor(const options &opt, const std::string &self_exe);

// State directory preparation, separate for the tests.
int prepare_state(const options &opt, std::string &error);
// Before a later boot: whatever has gone from the state directory made
// again as at the first start; --set goes only into a registry image made
// anew.
int restore_state(const options &opt, std::string &error);

} // namespace pandel::sim
