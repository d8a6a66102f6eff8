// The key byte stream through the key map and the dispatcher, on every kind
// of screen: menus, digit and letter input (masked or not), text screens,
// and a connection that has sent nothing yet. Time passes between keys, so
// that multi-tap letters commit, the function key times out, and key-3
// holds of every length reach the factory-reset check, which must start the
// reset exactly for a seen hold of more than 10 seconds (server_harness.h).
//
// Input: one byte choosing the screens, then pairs of (key byte, control):
// the control's low five bits move the clock on by that many half seconds,
// bit 5 reads the clients' packets, bits 6-7 change the screens.
#include "fuzz/server_harness.h"

#include <string>

namespace {

using namespace pandel::fuzz;

void show_screen(server_harness &server, harness_client *c, std::uint8_t which) {
    static const char *const menu = "Title\nOne\n<ZTwo\n<RThree\nFour\nFive\nSix\nSeven\nEight\n";
    static const char *const input = "disp\n<MEnter number\n<i1\n";
    switch (which % 8) {
    case 0:
        server.send(c, frame('M', menu));
        break;
    case 1:
        server.send(c, frame('i', input));
        break;
    case 2:
        server.send(c, frame('i', input) + frame('S', "ALPHABET"));
        break;
    case 3:
        server.send(c, frame('p', input) + frame('S', "ALPHABET"));
        break;
    case 4:
        server.send(c, frame('P', input));
        break;
    case 5:
        server.send(c, frame('T', "disp\n<MHello\n\nnotify\n<M \n"));
        break;
    case 6:
        server.send(c, frame('I', input) + frame('m', "123") + frame('L', "0x3"));
        break;
    default:
        break; // a connection that has sent no screen
    }
    server.pump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    byte_reader in{data, size};
    server_harness server;
    const std::uint8_t screens = in.next();
    const int count = 1 + screens % 3;
    for (int i = 0; i < count; ++i)
        show_screen(server, server.connect(), static_cast<std::uint8_t>(screens >> (2 + 2 * i)));
    for (int step = 0; step < 256 && !in.empty(); ++step) {
        const std::uint8_t raw = in.next();
        const std::uint8_t control = in.next();
        server.press(raw);
        if ((control & 0x1F) != 0)
            server.advance(static_cast<std::int64_t>(control & 0x1F) * 500);
        if ((control & 0x20) != 0)
            server.drain_all();
        switch (control >> 6) {
        case 1: // a new screen on the active client
            if (harness_client *c = server.client(static_cast<std::uint8_t>(server.clients() - 1)))
                show_screen(server, c, raw);
            break;
        case 2: // the active client goes, a new one comes
            if (harness_client *c = server.client(static_cast<std::uint8_t>(server.clients() - 1)))
                server.close(c);
            if (harness_client *c = server.connect())
                show_screen(server, c, control);
            break;
        case 3: // the input is given back
            if (harness_client *c = server.client(static_cast<std::uint8_t>(server.clients() - 1)))
                server.send(c, frame('G', ""));
            server.pump();
            break;
        default:
            break;
        }
    }
    server.drain_all();
    return 0;
}
