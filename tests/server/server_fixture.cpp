/*
 * Drives an in-process server and its clients from one thread: what a client sends waits in its
 * socket until app_run_once gives the server a pass. The constructor adds the virtual devices and
 * settles the socket path, start brings the server up, and connect needs it listening. After that
 * a test alternates send or press with pump or receive, which run the passes.
 */
#include "tests/server/server_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system/registry.h"
#include "system/settings.h"
#include "tests/support/sockets.h"

#include <cstring>
#include <stdexcept>

namespace pandel::testing {

test_client::test_client(const std::string &socket_path) {
    fd = connect_unix(socket_path);
    if (fd < 0)
        throw std::runtime_error("connect failed: " + socket_path);
    // Non-blocking, so that received can drain the socket and stop once it is empty; a blocking
    // recv would hang, since the same thread has to run the server.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

test_client::~test_client() {
    close_now();
}

void test_client::close_now() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void test_client::send(const std::string &bytes) const {
    if (!send_all(fd, bytes))
        throw std::runtime_error("send failed");
}

void test_client::send_frame(char command, const std::string &payload) const {
    send(frame(command, payload));
}

std::string test_client::received() {
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
    std::string out;
    out.swap(buffer);
    return out;
}

server_test::server_test() {
    devs->add_display_and_gpio();
    devs->add_keypad();
    socket_path = real_path("/tmp/pandel.0");
}

bool server_test::start() {
    return pandel_init() == 0;
}

void server_test::pump(int passes) {
    for (int i = 0; i < passes; ++i)
        if (app_run_once(0) == 0)
            break;
}

std::string server_test::receive(test_client &client, std::size_t n, int passes) {
    std::string got;
    // The passes can run out with fewer than n bytes, and one read can bring more than n, so the
    // caller has to check what came back.
    for (int i = 0; i < passes && got.size() < n; ++i) {
        app_run_once(1);
        got += client.received();
    }
    return got;
}

void server_test::press(unsigned char code) {
    if (::write(devs->keypad_feed_fd(), &code, 1) != 1)
        throw std::runtime_error("keypad write failed");
}

void server_test::write_settings(const std::string &text) {
    write_file("/dev/syscfg", std::string(33536, '\0'));
    if (writeregistry("/dev/syscfg", "syscfg", text.data(), static_cast<int>(text.size()), 0) < 0)
        throw std::runtime_error("writing the settings failed");
    settings_reset();
}

std::unique_ptr<test_client> server_test::connect() {
    auto client = std::make_unique<test_client>(socket_path);
    pump();
    return client;
}

} // namespace pandel::testing
