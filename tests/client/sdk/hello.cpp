// A phone program in C++ against the installed client library: a menu, then
// every packet printed until the choice comes back.
#include <pandel/client.hpp>

#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
    int fd = pandel::client_connect(pandel::client_socket_path());
    if (fd < 0) {
        std::fprintf(stderr, "hello-cxx: %s\n", pandel::client_error());
        return 2;
    }
    std::string menu, scroll;
    if (pandel::frame_menu(menu, "From C++\nOne\nTwo") != 0 ||
        pandel::frame_scroll(scroll, 1) != 0 || pandel::client_send(fd, menu + scroll) != 0) {
        std::fprintf(stderr, "hello-cxx: %s\n", pandel::client_error());
        return 1;
    }
    pandel::packet_reader reader;
    pandel::packet packet;
    for (;;) {
        if (pandel::client_read_packet(fd, reader, packet, 20000) != 1) {
            std::fprintf(stderr, "hello-cxx: %s\n", pandel::client_error());
            return 1;
        }
        std::printf("%s\n", pandel::packet_bytes(packet).c_str());
        if (packet.type == 'C')
            break;
    }
    ::close(fd);
    return 0;
}
