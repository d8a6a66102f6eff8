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

} // namespace pandel::ctl
