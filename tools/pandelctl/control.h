// The simulator's control socket: a line protocol next to the client
// socket, for keys, the virtual clock and snapshots.
#pragma once

#include "tools/replay/feed_recording.h"

#include <unistd.h>

#include <cstddef>
#include <string>

namespace pandel::ctl {

// What a simulator may announce; more is a hostile or broken answer, and
// pandelctl stops rather than grow to hold it.
constexpr std::size_t control_line_limit = 4096;   // one answer line
constexpr std::size_t control_frame_bytes = 61440; // a raw frame, 160 x 128 x 3
// The PNG of a frame at a scale of 1..16: the rows unfiltered and stored
// uncompressed (deflate's worst case) plus the chunks around them.
constexpr std::size_t control_png_limit(int scale) {
    const std::size_t width = 160 * static_cast<std::size_t>(scale);
    const std::size_t rows = 128 * static_cast<std::size_t>(scale);
    const std::size_t raw = rows * (1 + 3 * width);
    return raw + raw / 16000 * 5 + raw / 8192 * 12 + 1024;
}

// One connection to the simulator's control socket. The server greets
// with "pandel-sim boot=N clock=virtual|real time=MS"; every command gets
// one line, "ok ..." or "error ...".
struct control_link {
    std::string path;
    int fd = -1;
    std::string buffer;
    long boot = -1;
    std::string clock;
    // Why the last read gave up on a hostile answer; empty otherwise.
    std::string refused;

    ~control_link() { drop(); }
    void drop() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        buffer.clear();
    }
};

// A line from the control socket; false when it closed, timed out or sent
// more than control_line_limit bytes without a line end (link.refused).
bool control_read_line(control_link &link, std::string &line, int timeout_ms);
// n bytes; false when they did not come, or n is above limit (link.refused).
bool control_read_bytes(control_link &link, std::string &bytes, std::size_t n, std::size_t limit,
                        int timeout_ms);
// The number after "key=" in a control line, -1 without one.
using replay::field_of;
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
