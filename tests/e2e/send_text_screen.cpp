// Connects to the socket given and sends one text screen, as a client of
// the daemon would.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    const char frame[] = "T0019disp\n<MHello there\n";
    if (write(fd, frame, sizeof frame - 1) != static_cast<ssize_t>(sizeof frame - 1))
        return 1;
    usleep(200000);
    close(fd);
    return 0;
}
