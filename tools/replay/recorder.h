// The recorder: what happened in a simulator session, turned into a script
// for `pandelctl sim run` that does it again on a virtual clock and checks
// that the same things happen. Each client's commands become script lines
// for that client, key bytes become press and release with the time between
// them as advance, each packet a client received an expect line, a change
// of the display's power an expect-display line, and every marked frame an
// expect-frame line beside its golden picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pandel::replay {

struct session_event {
    enum class kind {
        boot,      // a server process has started (after a reboot)
        connected, // client connected
        command,   // client sent the frame code + payload
        packet,    // client was sent the packet code + payload
        closed,    // client's connection closed
        key,       // the keypad byte code
        display,   // the display's power is now payload: "on", "dimmed" or "off"
        mark,      // a golden frame: payload is the picture's file name
    };
    kind what = kind::mark;
    std::int64_t time_ms = 0; // the server's clock
    int boot = 0;             // the server process; client numbers count within it
    int client = 0;
    unsigned char code = 0;
    std::string payload;
};

// The timers a key starts, and the whole-second measure of the key-3 hold:
// a time measured on a real clock moves to the start of the span between
// two of these in which it fell, so that on a virtual clock the replay
// lands on the same side of every one of them (a multi-tap letter 1000 ms
// after its key is committed, the panel 30 s after the last key is dimmed,
// a hold of 11 s counts as more than ten seconds). Below the first span
// times are kept to 100 ms.
std::int64_t round_to_timers(std::int64_t since_key_ms);

// The script line that sends this frame again: the subcommand that builds
// exactly these bytes (text "...", method alphabet, volume 3), else
// send C "payload". Text arguments are written in double quotes with the
// escapes the script reader takes back.
std::string command_line(unsigned char code, const std::string &payload);

// A word for a script line: as it is when it holds nothing a script line
// treats specially, else in double quotes with \n, \t, \\, \" and \xHH.
std::string script_word(const std::string &text);
std::string quoted_word(const std::string &text);

class script_recorder {
  public:
    // real_clock: the session ran on real time, so times are rounded.
    explicit script_recorder(bool real_clock);

    void add(const session_event &event);
    // The script so far, with a heading that says how it was made.
    std::string script() const;
    int lines() const { return static_cast<int>(body_.size()); }

  private:
    void emit(std::string line);
    void advance_to(std::int64_t time_ms);
    void select(const session_event &event);
    int label(const session_event &event);

    bool real_clock_;
    std::vector<std::string> body_;
    bool started_ = false;
    std::int64_t emitted_ms_ = 0;  // the script's own clock
    std::int64_t anchor_real_ = 0; // the last event that starts the timers, as it happened
    std::int64_t anchor_script_ = 0;
    int current_label_ = 0;
    int boot_ = -1;
    // (boot, server's client number) -> the script's client label
    std::vector<std::pair<std::pair<int, int>, int>> labels_;
    std::vector<int> open_labels_;
    std::string display_ = "";
};

} // namespace pandel::replay
