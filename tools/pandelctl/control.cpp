/*
 * Talks to the simulator over its control socket: one command line out, one answer line back, at
 * times followed by a block of bytes. The link keeps the connection and a buffer that both read
 * functions share, so whatever arrives beyond one read is there for the next. control_call
 * connects when needed and control_wait retries until a simulator answers. A read that fails
 * without setting refused met a timeout, an error or a closed connection.
 */
#include "tools/pandelctl/control.h"

#include "client/pandel_client.h"
#include "server/keys.h"
#include "tools/pandelctl/common.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace pandel::ctl {

bool control_read_line(control_link &link, std::string &line, int timeout_ms) {
    // One deadline covers the whole line, so an answer that trickles in does not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    link.refused.clear();
    for (;;) {
        // The buffer is searched before anything is received: a complete line left by an earlier
        // read returns at once.
        auto nl = link.buffer.find('\n');
        if (nl != std::string::npos && nl <= control_line_limit) {
            line = link.buffer.substr(0, nl);
            link.buffer.erase(0, nl + 1);
            return true;
        }
        // Reached also when a line end lies beyond the limit, so one overlong line is refused as
        // well as an endless one.
        if (link.buffer.size() > control_line_limit) {
            link.refused = "the simulator's answer runs over " +
                           std::to_string(control_line_limit) +
                           " bytes without a line end: not a pandel-sim control socket?";
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        pollfd p{link.fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A signal is no failure; the next round works out the time left anew.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        char buf[4096];
        ssize_t got = ::recv(link.fd, buf, sizeof buf, 0);
        if (got <= 0)
            return false;
        link.buffer.append(buf, static_cast<std::size_t>(got));
    }
}

bool control_read_bytes(control_link &link, std::string &bytes, std::size_t n, std::size_t limit,
                        int timeout_ms) {
    link.refused.clear();
    // Tested before receiving, so that a wrong announcement cannot make the buffer grow to that
    // size.
    if (n > limit) {
        link.refused = "the simulator announced " + std::to_string(n) + " bytes, above the " +
                       std::to_string(limit) + " that can be right here";
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Bytes that came in together with the answer line count first: with 30 of 100 in the buffer,
    // only 70 are still awaited. Any surplus stays for the next read.
    while (link.buffer.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p{link.fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        ssize_t got = ::recv(link.fd, buf, sizeof buf, 0);
        if (got <= 0)
            return false;
        link.buffer.append(buf, static_cast<std::size_t>(got));
    }
    bytes = link.buffer.substr(0, n);
    link.buffer.erase(0, n);
    return true;
}

bool control_connect(control_link &link, std::string &error) {
    link.drop();
    link.fd = client_connect(link.path);
    if (link.fd < 0) {
        error = client_error();
        return false;
    }
    std::string greeting;
    // The greeting comes unasked and has to be read first, or the first command would take it for
    // its answer. It also sets the link's boot and clock.
    if (!control_read_line(link, greeting, 5000) ||
        !replay::parse_greeting(greeting, link.boot, link.clock)) {
        error = "no greeting from the simulator on " + link.path;
        // control_call connects only when fd is negative, so a link without a greeting must not be
        // left open.
        link.drop();
        return false;
    }
    return true;
}

// Tries at least once, even with 0 seconds, as the deadline is tested after the attempt. With
// newer_than 3, a simulator still at boot 3 is dropped and tried again every 50 ms until boot 4 or
// later answers.
bool control_wait(control_link &link, double seconds, long newer_than, std::string &error) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        if (control_connect(link, error) && link.boot > newer_than)
            return true;
        if (link.fd >= 0)
            link.drop();
        if (std::chrono::steady_clock::now() >= deadline) {
            // Without a boot to compare, the error of the last connection attempt stays.
            if (newer_than >= 0)
                error = "the simulator did not come back after boot " + std::to_string(newer_than);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// With lost given, a connection that ends during the call counts as success with an empty reply
// and *lost set, so such a caller has to look at *lost before the reply. An answer that is too
// long is an error either way.
int control_call(control_link &link, const std::string &command, std::string &reply,
                 std::string &error, bool *lost) {
    if (lost)
        *lost = false;
    if (link.fd < 0 && !control_connect(link, error))
        return -1;
    std::string line = command + "\n";
    if (client_send(link.fd, line) < 0 || !control_read_line(link, reply, 30000)) {
        link.drop();
        if (!link.refused.empty()) {
            error = link.refused;
            return -1;
        }
        if (lost) {
            *lost = true;
            reply.clear();
            return 0;
        }
        error = "the simulator closed the control connection";
        return -1;
    }
    // "ok 12" becomes "12", and a bare "ok" becomes an empty reply.
    if (reply.rfind("ok", 0) == 0) {
        reply = reply.size() > 3 ? reply.substr(3) : "";
        return 0;
    }
    // An answer that begins with neither word is passed on whole as the error.
    error = reply.rfind("error ", 0) == 0 ? reply.substr(6) : reply;
    return -1;
}

bool parse_code(const std::string &text, long &code, std::string &error) {
    // A number is always a code: 1 is the back key, not the digit whose
    // name is "1".
    if (parse_long(text, code, 0)) {
        if (code >= 0 && code <= 127)
            return true;
    } else if (const key_row *key = find_key_named(text)) {
        code = key->code;
        return true;
    }
    error = "a key is a code from 0 to 127 (decimal or 0x..) or a name (ok, up, function, #, "
            "...: pandelctl sim --help), not \"" +
            text + "\"";
    return false;
}

} // namespace pandel::ctl
