/* A phone program in C against the installed client library: an input
 * screen, then every packet printed until the field comes back. */
#include <pandel/client.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(void) {
    char frame[PANDEL_MAX_FRAME];
    char payload[PANDEL_MAX_PACKET_PAYLOAD + 1];
    char type;
    int length;
    int fd = pandel_connect(NULL);
    if (fd < 0) {
        fprintf(stderr, "hello-c: %s\n", pandel_error());
        return 2;
    }
    length = pandel_frame_input(frame, sizeof frame, PANDEL_INPUT_PLAIN, "disp\n<MFrom C\n<i1\n");
    if (length < 0 || pandel_send_bytes(fd, frame, (size_t)length) != 0 ||
        pandel_send(fd, 'B', "\x03\x02", 2) != 0) {
        fprintf(stderr, "hello-c: %s\n", pandel_error());
        return 1;
    }
    for (;;) {
        int r = pandel_read_packet(fd, &type, payload, sizeof payload, 20000);
        if (r != 1) {
            fprintf(stderr, "hello-c: %s\n", r == 0 ? "no packet in 20 s" : pandel_error());
            return 1;
        }
        printf("%c%04zu%s\n", type, strlen(payload), payload);
        if (type == 'I')
            break;
    }
    close(fd);
    return 0;
}
