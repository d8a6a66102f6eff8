/*
 * Takes one HTTP request at a time from the front of a buffer that the caller fills as bytes
 * arrive. While the request is incomplete the buffer is left alone and the next call parses it
 * again from the start. A complete request is cut out of the buffer, and bytes after it stay for
 * the next call. A refusal leaves the buffer as it is and hands back a status and a reason.
 */
#include "sim/http_request.h"

#include "sim/web_limits.h"

#include <algorithm>

namespace pandel::sim {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in one pass: "a%2Fb+c" gives "a/b c", and "%2541" gives "%41", not "A". A percent sign
// without two hex digits after it stays as written.
std::string url_decode(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string trim(const std::string &text) {
    std::size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    std::size_t b = text.find_last_not_of(" \t");
    return text.substr(a, b - a + 1);
}

http_parse refused(int &status, std::string &why, int code, std::string text) {
    status = code;
    why = std::move(text);
    return http_parse::refused;
}

} // namespace

// Splits at & and = before decoding, so an encoded %26 stays part of its value. A key without =
// gets an empty value. The first of two equal keys wins, as does one already in params: "a=1&a=2"
// gives a=1.
void parse_params(const std::string &text, std::map<std::string, std::string> &params) {
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('&', at);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(at, end - at);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string key = url_decode(pair.substr(0, eq));
            std::string value = eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
            params.emplace(key, value);
        }
        at = end + 1;
    }
}

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Nine digits at most keep the value within a 32-bit long. Signs and blanks are refused; on
// failure value may already hold the digits read so far.
bool small_number(const std::string &text, long &value) {
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

http_parse parse_http_request(std::string &in, http_request &req, int &status, std::string &why) {
    const std::string too_long =
        "the request's headers are over " + std::to_string(header_limit) + " bytes";
    std::size_t head_end = in.find("\r\n\r\n");
    // Lines end in CR LF. A peer that ends them in a bare line feed would
    // otherwise wait for a blank line that never comes.
    const std::size_t head_seen =
        std::min(in.size(), head_end == std::string::npos ? header_limit + 1 : head_end + 4);
    // The scan stops at the end of the headers, so a body may hold bare line feeds. Without an end
    // in sight it covers at most header_limit + 1 bytes.
    for (std::size_t i = 0; i < head_seen; ++i)
        if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r'))
            return refused(status, why, 400, "a line ends in a bare line feed, not CR LF");
    if (head_end == std::string::npos)
        return in.size() > header_limit ? refused(status, why, 413, too_long)
                                        : http_parse::incomplete;
    // The limit counts the four bytes of the closing blank line too.
    if (head_end + 4 > header_limit)
        return refused(status, why, 413, too_long);

    // The last header line has lost its CR LF here, which is why the searches below take npos as
    // the end of the head.
    const std::string head = in.substr(0, head_end);
    const std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    const std::string version = sp2 == std::string::npos ? "" : first.substr(sp2 + 1);
    // The version is all that follows the second space, so "GET /a b HTTP/1.1" fails with "b
    // HTTP/1.1". The test of sp2 must come before first[sp1 + 1], which is only within the line
    // once a second space was found.
    if (sp1 == 0 || sp2 == std::string::npos || first[sp1 + 1] != '/' ||
        (version != "HTTP/1.1" && version != "HTTP/1.0"))
        return refused(status, why, 400, "not an HTTP request line");
    // Clears what an earlier, incomplete pass left behind, headers_whole included.
    req = http_request{};
    req.close_after = version == "HTTP/1.0";
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The path stays percent-encoded; only the parameters are decoded.
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos)
        parse_params(req.target.substr(q + 1), req.params);

    std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
    while (at < head.size()) {
        std::size_t end = head.find("\r\n", at);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const std::size_t colon = line.find(':');
        // A line that folds onto the one before is refused too.
        if (colon == std::string::npos || colon == 0 || line[0] == ' ' || line[0] == '\t')
            return refused(status, why, 400, "a header line without a name and a colon");
        const std::string name = lower(line.substr(0, colon));
        // Two of the headers the checks rely on could say two things.
        if (req.headers.count(name) &&
            (name == "host" || name == "content-length" || name == "origin"))
            return refused(status, why, 400, "the header " + name + " twice");
        // Other headers given twice keep the last value. Names are stored in lower case, which the
        // lookups below depend on.
        req.headers[name] = trim(line.substr(colon + 1));
    }
    auto connection = req.headers.find("connection");
    if (connection != req.headers.end() && lower(connection->second) == "close")
        req.close_after = true;
    // With the length taken as 0, a chunked body would stay in the buffer and be read as the next
    // request.
    if (req.headers.count("transfer-encoding"))
        return refused(status, why, 501, "bodies are taken with a Content-Length only");
    // The connection stays HTTP/1.1: no WebSocket, no h2c.
    if (req.headers.count("upgrade"))
        return refused(status, why, 400,
                       "an Upgrade (to " + req.headers["upgrade"] + ") is not served");
    auto expect = req.headers.find("expect");
    if (expect != req.headers.end() && lower(expect->second) != "100-continue")
        return refused(status, why, 417, "the only Expect served is 100-continue");
    req.expect_continue = expect != req.headers.end();

    const std::string too_big =
        "the request's body is over " + std::to_string(body_limit) + " bytes";
    long length = 0;
    auto cl = req.headers.find("content-length");
    // Without a Content-Length the length stays 0 and the body is empty. A number of more than
    // nine digits is told as too big (413), while "12a", "-1" or an empty value is malformed
    // (400).
    if (cl != req.headers.end() && !small_number(cl->second, length)) {
        bool digits =
            !cl->second.empty() && cl->second.find_first_not_of("0123456789") == std::string::npos;
        return refused(status, why, digits ? 413 : 400,
                       digits ? too_big : "Content-Length is not a number");
    }
    // Checked before waiting for the body, so that one over the limit is refused as soon as its
    // headers are in.
    if (static_cast<std::size_t>(length) > body_limit)
        return refused(status, why, 413, too_big);
    const std::size_t whole = head_end + 4 + static_cast<std::size_t>(length);
    if (in.size() < whole) {
        req.headers_whole = true; // the peer may wait for a 100 Continue
        return http_parse::incomplete;
    }
    req.body = in.substr(head_end + 4, static_cast<std::size_t>(length));
    // With head_end at 50 and a length of 10, whole is 64: a buffer of 70 bytes keeps the last 6.
    in.erase(0, whole);
    return http_parse::complete;
}

} // namespace pandel::sim
