// The simulator's trace: one record for every client connection, command
// and packet, every key event, clock step, device request and frame, in the
// order the server saw them. The server process makes the records and hands
// them to the supervisor on its report pipe; in each process a trace_bus
// passes them to whoever has subscribed (the page's event stream, a
// recorder, a test).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pandel::sim {

enum class trace_kind : char {
    boot = 'b',      // the server process starts; text says how
    connected = 'o', // a client connection is accepted
    command = 'c',   // a whole command frame: code, payload
    packet = 'p',    // a packet queued for the client: code (type), payload
    closed = 'x',    // a client connection is closed
    key = 'k',       // a keypad byte fed in: code
    clock = 't',     // the virtual clock moved: value ms
    device = 'd',    // a device request, named in text
    frame = 'f',     // a frame written to the panel: frame
    note = 'n',      // anything else for the log, in text
};

struct trace_event {
    trace_kind kind = trace_kind::note;
    std::int64_t time_ms = 0; // the server's clock since its start
    int boot = 0;
    std::uint64_t frame = 0; // the last frame written, counted over all boots
    // Connections are numbered 1, 2, ... in the order a server process
    // accepts them; 0 is none. active and primary are as they stand after
    // the event.
    int client = 0;
    int active = 0;
    int primary = 0;
    unsigned char code = 0; // command byte, packet type or keypad byte
    std::int64_t value = 0; // a clock step in ms
    std::string payload;    // command or packet payload, raw bytes
    std::string text;       // device request or note, readable
};

// One line a person reads: "client 2 command 'i' 0024 \"disp\\n...\"".
std::string trace_describe(const trace_event &event);
// The event as a JSON object (payload escaped to ASCII).
std::string trace_json(const trace_event &event, std::uint64_t id);
// text as a JSON string, every byte outside printable ASCII as \u00NN.
std::string json_quote(const std::string &text);
// The payload with every byte outside printable ASCII as \n, \t or \xNN.
std::string escape_bytes(const std::string &bytes);

// The event as bytes for the report pipe, and back. decode refuses a
// record that does not add up.
std::string trace_encode(const trace_event &event);
bool trace_decode(const std::string &bytes, trace_event &event);

// Subscribers are called in the order they subscribed, on the thread that
// publishes, one event at a time; a subscriber must not subscribe or
// unsubscribe from inside its call.
class trace_bus {
  public:
    using subscriber = std::function<void(const trace_event &)>;
    int subscribe(subscriber callback); // returns the id for unsubscribe
    void unsubscribe(int id);
    void publish(const trace_event &event);

  private:
    std::mutex lock_;
    int next_id_ = 1;
    std::vector<std::pair<int, subscriber>> subscribers_;
};

} // namespace pandel::sim
