// pandelctl's shared pieces: exit statuses, argument escapes, the printed
// form of a packet and number parsing.
#pragma once

#include <string>

namespace pandel::ctl {

constexpr int exit_usage = 1;
constexpr int exit_no_server = 2;
constexpr int exit_failed = 3;

// "\n" "\t" "\\" "\"" "\xHH" in arguments, so that a screen text fits on a
// command line: pandelctl text 'disp\n<MHello\n'.
bool unescape(const std::string &in, std::string &out, std::string &error);

// The form a packet has on the wire, with bytes outside printable ASCII as
// \xHH so that every packet prints on one line.
std::string show_bytes(const std::string &bytes);

bool parse_long(const std::string &text, long &value, int base = 0);

// The message for a server that is not there; returns exit_no_server.
int no_server(const std::string &path);

} // namespace pandel::ctl
