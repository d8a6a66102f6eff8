/*
 * Opens a client connection and moves whole buffers over it. send and read may handle fewer bytes
 * than asked, so both transfer loops go on from the count done so far. The caller owns the
 * descriptor connect_unix returns and closes it.
 */
#include "tests/support/sockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace pandel::testing {

int connect_unix(const std::string &path, int attempts) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminator needs a byte too, so a path that exactly fills sun_path is refused.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
    }
    close(fd);
    return -1;
}

bool send_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL a peer that has closed would kill the process with SIGPIPE.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_exactly(int fd, void *data, std::size_t size) {
    auto *p = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A clean end leaves errno unchanged, so it is cleared here to tell the end from an error.
        if (n == 0)
            errno = 0;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace pandel::testing
