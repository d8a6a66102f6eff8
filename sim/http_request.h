// Requests to the simulator's page server, read from the bytes a
// connection has sent so far. Nothing is believed before it is checked
// against the limits of sim/web_limits.h.
#pragma once

#include <map>
#include <string>

namespace pandel::sim {

struct http_request {
    std::string method, target, path;
    std::map<std::string, std::string> params;  // from the query string
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool close_after = false;     // HTTP/1.0 or "Connection: close"
    bool expect_continue = false; // "Expect: 100-continue"
    // Set when the reader says incomplete although the headers are whole
    // (the body has not all arrived): the fields above are filled in.
    bool headers_whole = false;
};

enum class http_parse { incomplete, complete, refused };

// Takes the first request off the front of in once it is whole (complete),
// or says why it is refused (status and why; the rest of the stream is not
// to be trusted after that). incomplete: more bytes are needed (nothing is
// taken off in; request.headers_whole tells whether only the body is due).
http_parse parse_http_request(std::string &in, http_request &request, int &status,
                              std::string &why);

// "a=1&b=%20x+y" into params (a key seen before keeps its first value).
void parse_params(const std::string &text, std::map<std::string, std::string> &params);
// Whole decimal digits, no sign, at most 9 of them.
bool small_number(const std::string &text, long &value);
std::string lower(std::string text);

} // namespace pandel::sim
