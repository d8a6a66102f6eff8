// pandelctl watch: the simulator's live panel in a terminal, and its keypad.
#pragma once

#include <string>
#include <vector>

namespace pandel::ctl {

struct watch_options {
    int scale = 0; // 1 full size (160 x 64 cells), 2 half; 0: what the terminal fits
    long interval_ms = 100;
    bool once = false; // one frame, then exit
};

int parse_watch(const std::vector<std::string> &args, watch_options &opt, std::string &error);

// The scale that fits a terminal of columns x rows cells (0: not known):
// full size (1) when 160 x 64 cells fit, and the status line below them
// unless once, else half (2).
int watch_scale_for(int columns, int rows, bool once);

// The keypad code of what a key typed in the terminal sends, -1 for none.
long watch_key_code(const std::string &typed);

// The frame (160 x 128 pixels of three 6-bit bytes, top row first) as lines
// of upper half blocks in 24-bit colour, each cell two panel rows; scale 2
// averages 2 x 2 pixels into one.
std::string render_frame(const std::string &frame, int scale);

// Draws the panel every interval while it changes and sends the keys typed;
// q, Ctrl-C or the end of standard input ends it.
int watch(const std::string &socket, const watch_options &opt);

} // namespace pandel::ctl
