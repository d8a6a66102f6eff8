// The routes of the simulator's page server, as a table: each serves one
// method and path, and its line of documentation is what docs/sim-http.md
// says of it (a test holds the two together).
#pragma once

#include <cstddef>
#include <vector>

namespace pandel::sim {

struct route_call;
using route_handler = void (*)(route_call &call);

struct web_route {
    const char *method; // "GET" (which serves HEAD as well) or "POST"
    const char *path;
    route_handler handler;
    // Refused when a browser says another site asks (it may not read it,
    // and the work would be done for nothing).
    bool own_site_only;
    const char *doc;
};

const std::vector<web_route> &web_routes();

// What the page server holds, for tests and the load script.
struct web_server;
struct web_figures {
    std::size_t connections = 0;
    std::size_t streams = 0;
    std::size_t waiting = 0;      // bytes not yet sent
    std::size_t most_waiting = 0; // the most at once so far
    std::size_t pngs_made = 0;    // PNGs encoded (the others came from the cache)
};
web_figures web_figures_of(web_server *server);

} // namespace pandel::sim
