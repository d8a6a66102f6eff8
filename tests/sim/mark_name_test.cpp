// A mark's name is the one piece of text a user names that reaches the
// simulator's control protocol. Every way in (the page server, the control
// socket, pandelctl) refuses one that would change what the protocol
// carries, and a refusal leaves the link as it was: the next key is served.
#include "tests/sim/sim_harness.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace pandel::testing {
namespace {

std::string percent_encoded(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        out += '%';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The control socket as a program of its own speaks it: one line, one answer.
struct control_line {
    explicit control_line(const std::string &path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
        }
        greeting = line();
    }
    ~control_line() {
        if (fd >= 0)
            ::close(fd);
    }
    control_line(const control_line &) = delete;
    control_line &operator=(const control_line &) = delete;

    std::string line() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto nl = in.find('\n');
            if (nl != std::string::npos) {
                std::string got = in.substr(0, nl);
                in.erase(0, nl + 1);
                return got;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            until - std::chrono::steady_clock::now())
                            .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return "(no answer)";
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return "(closed)";
            in.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string call(const std::string &command) {
        std::string bytes = command + "\n";
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(bytes.size()))
            return "(not sent)";
        return line();
    }

    int fd = -1;
    std::string in, greeting;
};

TEST(mark_name, a_name_that_is_not_one_plain_word_is_refused_on_every_way_in) {
    temp_dir dir;
    sim_process sim(dir.path, {"--virtual-clock"});
    const std::string host = "127.0.0.1:" + std::to_string(sim.port);
    auto post = [&](const std::string &target) {
        return http_exchange(sim.port,
                             "POST " + target + " HTTP/1.1\r\nHost: " + host +
                                 "\r\nX-Pandel-Client: test\r\nConnection: close\r\n\r\n");
    };
    struct row {
        const char *what;
        std::string name;
        bool taken;
        bool one_line; // the control socket sees it as one command line
    };
    const std::vector<row> rows = {
        {"a line end with a command after it", "a\ntrace", false, false},
        {"a carriage return", "a\rb", false, true},
        {"a zero byte", std::string("a\0b", 3), false, true},
        {"a tab", "a\tb", false, true},
        {"two words", "a b", false, true},
        {"a delete byte", "a\x7f", false, true},
        {"one byte over the limit", std::string(101, 'n'), false, true},
        {"the longest name", std::string(100, 'n'), true, true},
        {"a plain name", "menu", true, true},
        {"a name in UTF-8", "caf\xc3\xa9", true, true},
    };
    control_line control(sim.socket + ".sim");
    ASSERT_EQ(control.greeting.rfind("pandel-sim ", 0), 0u) << control.greeting;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        http_answer a = post("/api/session/mark?name=" + percent_encoded(r.name));
        EXPECT_EQ(a.status, r.taken ? 200 : 400) << a.raw;
        if (!r.taken) {
            EXPECT_NE(a.body.find("mark name"), std::string::npos) << a.body;
        }
        // The page's own link to the server still answers a key.
        http_answer key = post("/api/key?code=83");
        EXPECT_EQ(key.status, 200) << key.raw;
        EXPECT_EQ(key.body.rfind("ok time=", 0), 0u) << key.body;

        if (r.one_line) {
            std::string answer = control.call("mark " + r.name);
            EXPECT_EQ(answer.rfind(r.taken ? "ok time=" : "error ", 0), 0u) << answer;
            EXPECT_EQ(control.call("time").rfind("ok time=", 0), 0u);
        }

        if (r.name.find('\0') != std::string::npos)
            continue; // an argument ends at a zero byte
        run_result ctl = sim.ctl({"sim", "mark", r.name});
        EXPECT_EQ(ctl.status, r.taken ? 0 : 1) << ctl.err;
        if (!r.taken) {
            EXPECT_NE(ctl.err.find("mark name"), std::string::npos) << ctl.err;
        }
    }
    // What was taken arrived whole, and nothing refused left a mark.
    const std::string trace = sim.http_get("/api/trace");
    EXPECT_NE(trace.find("\"mark " + std::string(100, 'n') + "\""), std::string::npos);
    EXPECT_EQ(trace.find("\"mark " + std::string(101, 'n')), std::string::npos);
    EXPECT_EQ(trace.find("\"mark a"), std::string::npos);
}

} // namespace
} // namespace pandel::testing
