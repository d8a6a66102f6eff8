#include "server/pandel.h"

#include "platform/framework.h"

#include <csignal>
#include <cstdio>

namespace pandel {

int pandel_main(int argc, char **argv) {
    std::signal(SIGCHLD, SIG_IGN);
    // A client that has gone away must cost a logged write error, not the
    // process; client writes also pass MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    // The trace lines are read through pipes (the system log, the tests).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    app_init(argc, argv, nullptr, "pandel");
    if (pandel_init() < 0)
        // Fixed words, misspelling included: log readers match them.
        debug_log(4, "main", "main", __LINE__, "UI sever initialize failed!\n");
    app_run();
    return 0;
}

} // namespace pandel
