/*
 * Wraps the client library's build_frame and aborts when it fails, so that callers need not check
 * for a missing frame.
 */
#include "tests/support/frames.h"

#include "client/pandel_client.h"

#include <cstdio>
#include <cstdlib>

namespace pandel::testing {

std::string frame(char command, std::string_view payload) {
    std::string out;
    if (pandel::build_frame(out, command, payload) != 0) {
        std::fprintf(stderr, "no frame for '%c': %s\n", command, pandel::client_error());
        std::abort();
    }
    return out;
}

} // namespace pandel::testing
