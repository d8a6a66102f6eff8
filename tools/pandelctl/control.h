// The simulator's control socket: a line protocol next to the client
// socket, for keys, the virtual clock and snapshots.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace pandel::ctl {

// One connection to the simulator's control socket. The server greets
// with "pandel-sim boot=N clock=virtual|real time=MS"; every command gets
// one line, "ok ..." or "error ...".
struct control_link {
    std::string path;
    int fd = -1;
    std::string buffer;
    long boot = -1;
    std::string clock;

    ~control_link() { drop(); }
    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        buffer.clear();
    }
};

// A line from the control socket; false when it closed or timed out.
bool control_read_line(control_link &link, std::string &line, int timeout_ms);
bool control_read_bytes(control_link &link, std::string &bytes, std::size_t n, int timeout_ms);
// The number after "key=" in a control line, -1 without one.
long field_of(const std::string &line, const std::string &key);
bool control_connect(control_link &link, std::string &error);
// Connects, retrying for SECONDS, until a simulator whose boot number is
// above newer_than answers.
bool control_wait(control_link &link, double seconds, long newer_than, std::string &error);
// Sends one command line; reply holds the answer after "ok ". A connection
// that ends before the answer is a reboot under way: the command counts as
// done, and lost is set.
int control_call(control_link &link, const std::string &command, std::string &reply,
                 std::string &error, bool *lost = nullptr);
bool parse_code(const std::string &text, long &code, std::string &error);

} // namespace pandel::ctl
