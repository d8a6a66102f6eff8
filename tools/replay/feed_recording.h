// A recording taken from the simulator's trace feed: the control socket's
// "trace" command gives every client connection, command and packet, key
// byte, change of display power and mark as a line; this follows it (and
// the next server after a reboot) until told to stop, and writes the
// script with a golden frame beside it for every mark. pandelctl sim
// record and the simulator's page both record this way.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace pandel::replay {

struct recording_summary {
    int lines = 0;
    int frames = 0;
    std::string clock; // "virtual" or "real"
};

// One trace feed line, "KIND TIME BOOT CLIENT CODE HEX"; false for a line
// of another form.
struct session_event;
bool parse_feed_line(const std::string &line, char &kind, session_event &event);

// Connects to control_path and records into script_path until stop is
// set. started is called once the feed is open (the script file exists
// then), say with each thing worth telling a person. 0, or -1 with error
// set (the script holds what was recorded up to the failure).
int record_feed(const std::string &control_path, const std::string &script_path,
                const std::atomic<bool> &stop, recording_summary &summary, std::string &error,
                const std::function<void(const std::string &)> &say = {},
                const std::function<void()> &started = {});

} // namespace pandel::replay
