// The simulator's HTTP request reader: any local program may send the page
// server any bytes. Whatever they are, a request is taken only when whole
// and within the limits, nothing is taken from an incomplete one, what is
// kept while waiting stays bounded, and a stream of requests is read to its
// end without a step that takes nothing.
//
// Input: the bytes a connection sends.
//
// The reader depends on nothing but the standard library and its limits,
// and the fuzz build has no simulator, so it is compiled in here.
#include "sim/http_request.cpp" // NOLINT(bugprone-suspicious-include)

#include "sim/web_limits.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel::sim;
    std::string in(reinterpret_cast<const char *>(data), size);
    for (;;) {
        const std::string before = in;
        http_request req;
        int status = 0;
        std::string why;
        http_parse got = parse_http_request(in, req, status, why);
        if (got == http_parse::incomplete) {
            if (in != before || in.size() > header_limit + body_limit)
                std::abort();
            return 0;
        }
        if (got == http_parse::refused) {
            if ((status != 400 && status != 413 && status != 417 && status != 501) || why.empty())
                std::abort();
            return 0;
        }
        // A whole request: taken off the front, within the limits.
        const std::size_t taken = before.size() - in.size();
        if (taken == 0 || before.compare(taken, std::string::npos, in) != 0 ||
            req.body.size() > body_limit || taken > header_limit + body_limit || req.path.empty() ||
            req.path[0] != '/')
            std::abort();
    }
}
