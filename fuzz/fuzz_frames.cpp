// The inbound frame stream with the whole command set: several clients of an
// in-process server, each sending raw bytes or whole frames, stopping in
// mid-frame, closing, not reading, while keys are pressed and time passes.
// The server must stay up, keep its list of connections exact, send only
// well-formed packets and give back every descriptor (server_harness.h).
//
// Input: a script of steps; each step is an operation byte and its
// arguments (see the switch below).
#include "fuzz/server_harness.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel::fuzz;
    static const char commands[] = "BGIiPpLMSTwWmto";
    byte_reader in{data, size};
    server_harness server;
    server.connect();
    // Long scripts spend their time in redraws, not in new paths.
    for (int step = 0; step < 96 && !in.empty(); ++step) {
        const std::uint8_t op = in.next();
        switch (op % 9) {
        case 0:
            server.connect();
            break;
        case 1:
            if (harness_client *c = server.client(in.next()))
                server.close(c);
            break;
        case 2: { // raw bytes, maybe half a frame
            harness_client *c = server.client(in.next());
            std::string bytes = in.take(in.next());
            if (c != nullptr)
                server.send(c, bytes);
            server.pump();
            break;
        }
        case 3: { // a whole frame of a known command
            harness_client *c = server.client(in.next());
            const std::uint8_t which = in.next();
            const char command =
                which < sizeof commands - 1 ? commands[which] : static_cast<char>(which);
            std::string payload = in.take(in.next());
            if (c != nullptr)
                server.send(c, frame(command, payload));
            server.pump();
            break;
        }
        case 4: { // a frame whose length field is the fuzzer's own four bytes
            harness_client *c = server.client(in.next());
            std::string head(1, static_cast<char>(in.next()));
            head += in.take(4);
            std::string payload = in.take(in.next());
            if (c != nullptr)
                server.send(c, head + payload);
            server.pump();
            break;
        }
        case 5:
            server.press(in.next());
            break;
        case 6:
            server.advance(static_cast<std::int64_t>(in.next()) * 100);
            break;
        case 7:
            if (harness_client *c = server.client(in.next()))
                server.drain(c);
            break;
        default:
            if (harness_client *c = server.client(in.next()))
                server.shutdown_write(c);
            server.pump();
            break;
        }
    }
    server.drain_all();
    return 0;
}
