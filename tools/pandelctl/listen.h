// listen: prints the packets that arrive on a client connection.
#pragma once

#include <string>
#include <vector>

namespace pandel::ctl {

struct listen_options {
    std::string until;
    long count = -1;
    long timeout_ms = -1;
};

int parse_listen(const std::vector<std::string> &args, listen_options &opt, std::string &error);

// Returns 0, or exit_failed when --until or --count was not met.
int listen(int fd, const listen_options &opt);

// After the menu frame menu_frame: prints the packets as listen does and
// plays the client's part of a menu. The selection only ever moves down,
// by 't'; the down arrow sends 't' for the rows of the selected line, the
// up arrow sends the menu again and 't' to the line above. Ends with 0
// at the first 'C' packet.
int follow_menu(int fd, const std::string &menu_frame);

// The number of 't' steps from each line of a menu to the next: a line
// takes one step per 26 characters, at least one. Index 0 is the heading.
std::vector<long> menu_line_rows(const std::string &menu);

} // namespace pandel::ctl
