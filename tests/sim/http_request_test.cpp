// The page server's request reader on its own: a request is taken only
// once it is whole, whatever the cut; what follows it stays for the next
// one; and every malformed or oversized request is refused with the status
// and reason a peer sees.
#include "sim/http_request.h"
#include "sim/web_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandel::sim {
namespace {

TEST(http_request, a_request_is_taken_only_when_whole_and_leaves_what_follows) {
    // Exercises the decoding as well: %65 is 'e' and '+' a space, giving "press x"; the spaces
    // around the header value are trimmed; and the Content-Length of 7 covers exactly "code=99".
    const std::string one = "POST /api/key?code=83&action=pr%65ss+x HTTP/1.1\r\n"
                            "Host: 127.0.0.1:8160\r\nX-Pandel-Client:  tool \r\n"
                            "Content-Length: 7\r\n\r\ncode=99";
    const std::string next = "GET / HTTP/1.0\r\n";
    // Runs through each proper prefix, from nothing at all to one byte short of the body's end, so
    // cuts inside the request line, an escape, a CRLF pair and the body are all met.
    for (std::size_t cut = 0; cut < one.size(); ++cut) {
        std::string in = one.substr(0, cut);
        http_request req;
        int status = 0;
        std::string why;
        ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::incomplete) << cut;
        EXPECT_EQ(in.size(), cut) << "nothing taken from an incomplete request";
    }
    std::string in = one + next;
    http_request req;
    int status = 0;
    std::string why;
    ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::complete) << why;
    // The parser removes exactly the bytes of the request it took, so the start of the next one is
    // left at the front of the buffer.
    EXPECT_EQ(in, next);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/key");
    // The body says code=99, so a value of 83 shows that params come from the query and are not
    // overwritten by the body.
    EXPECT_EQ(req.params["code"], "83");
    EXPECT_EQ(req.params["action"], "press x");
    EXPECT_EQ(req.headers["host"], "127.0.0.1:8160");
    EXPECT_EQ(req.headers["x-pandel-client"], "tool");
    EXPECT_EQ(req.body, "code=99");
    EXPECT_FALSE(req.close_after);

    in += "\r\n";
    // The appended CRLF is the blank line that the left-over request still needed, so the same
    // buffer now yields a second request.
    ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::complete);
    EXPECT_TRUE(req.close_after) << "HTTP/1.0 ends the connection after its answer";
}

TEST(http_request, headers_of_exactly_the_limit_are_taken) {
    // The request line, one header and the blank line: 8,192 bytes.
    std::string in = "GET / HTTP/1.1\r\nX: " + std::string(header_limit - 23, 'h') + "\r\n\r\n";
    ASSERT_EQ(in.size(), header_limit);
    http_request req;
    int status = 0;
    std::string why;
    EXPECT_EQ(parse_http_request(in, req, status, why), http_parse::complete) << why;
    EXPECT_EQ(req.headers["x"].size(), header_limit - 23);
}

TEST(http_request, the_query_is_decoded_to_its_last_byte) {
    // An escape that is cut short or not hexadecimal stays as it was written, so "%4", "%" and
    // "%zz" come back unchanged. Escapes at the very end of the target check that the last digit
    // is still used, and the row with b=1 that a value ends at the '&'.
    const struct {
        const char *target;
        const char *value; // of the parameter a
    } rows[] = {
        {"/p?a=%41", "A"},   {"/p?a=x%2f", "x/"},       {"/p?a=%4", "%4"},     {"/p?a=%", "%"},
        {"/p?a=%zz", "%zz"}, {"/p?a=b+c%20d", "b c d"}, {"/p?a=%41&b=1", "A"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        std::string in = std::string("GET ") + row.target + " HTTP/1.1\r\n\r\n";
        http_request req;
        int status = 0;
        std::string why;
        ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::complete) << why;
        EXPECT_EQ(req.params["a"], row.value);
    }
}

TEST(http_request, malformed_and_oversized_requests_are_refused_with_a_reason) {
    struct row {
        const char *name;
        std::string bytes;
        int status;
        // Part of the reason is enough, so the wording around it may change without touching the
        // table.
        const char *says;
    };
    const std::string host = "Host: 127.0.0.1:8160\r\n";
    // Several rows never become a whole request, such as the headers without an end or a body
    // announced but not sent. They must be refused on what is already there, as waiting for the
    // rest would let the buffer grow or hold the connection open.
    const std::vector<row> rows = {
        {"headers without an end, over the limit",
         "GET / HTTP/1.1\r\n" + host + std::string(header_limit, 'h'), 413,
         "headers are over 8192 bytes"},
        {"headers over the limit with an end",
         "GET / HTTP/1.1\r\nX: " + std::string(header_limit, 'h') + "\r\n\r\n", 413,
         "headers are over"},
        {"a body announced over the limit",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 4097\r\n\r\n", 413,
         "body is over 4096 bytes"},
        {"a length of more digits than any body",
         "POST / HTTP/1.1\r\nContent-Length: 800000000000\r\n\r\n", 413, "body is over"},
        {"a length that is not a number", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
         "not a number"},
        {"a chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
         "Content-Length only"},
        {"two Host headers", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400,
         "host twice"},
        {"two Origin headers", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n", 400,
         "origin twice"},
        {"a folded header line", "GET / HTTP/1.1\r\nX: a\r\n b: c\r\n\r\n", 400, "colon"},
        {"a folded header line after a tab", "GET / HTTP/1.1\r\nX: a\r\n\tb: c\r\n\r\n", 400,
         "colon"},
        {"headers of one byte over the limit",
         "GET / HTTP/1.1\r\nX: " + std::string(header_limit - 22, 'h') + "\r\n\r\n", 413,
         "headers are over"},
        {"a header without a colon", "GET / HTTP/1.1\r\nX a\r\n\r\n", 400, "colon"},
        {"no version", "GET /\r\n\r\n", 400, "request line"},
        {"another protocol", "GET / SPDY/3\r\n\r\n", 400, "request line"},
        {"a target that is not a path", "GET http://x/ HTTP/1.1\r\n\r\n", 400, "request line"},
        {"no method", " / HTTP/1.1\r\n\r\n", 400, "request line"},
        {"bare line feeds", "GET / HTTP/1.1\n" + host + "\n", 400, "bare line feed"},
        {"a bare line feed before the headers end", "GET / HTTP/1.1\r\nX: a\n", 400,
         "bare line feed"},
        {"a WebSocket upgrade", "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 400,
         "Upgrade (to websocket)"},
        {"an Expect other than 100-continue", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 417,
         "100-continue"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The parser takes its input by reference and may change it, while the table is const, so
        // each row is parsed from a copy.
        std::string in = r.bytes;
        http_request req;
        // Starts at 0, which no row expects, so a refusal that forgets to set the status fails
        // here.
        int status = 0;
        std::string why;
        ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::refused);
        EXPECT_EQ(status, r.status);
        EXPECT_NE(why.find(r.says), std::string::npos) << why;
    }
}

// A peer that sends Expect: 100-continue waits for word before its body:
// the reader says when the headers are whole and only the body is due.
// A bare line feed in the body is the body's business.
TEST(http_request, the_headers_of_a_request_whose_body_is_due_are_known) {
    const std::string head = "POST /api/key HTTP/1.1\r\nExpect: 100-Continue\r\n"
                             "Content-Length: 4\r\n\r\n";
    // Without the last line feed the blank line is not complete, so the headers may not count as
    // whole yet, although each header line is already there.
    std::string in = head.substr(0, head.size() - 1);
    http_request req;
    int status = 0;
    std::string why;
    ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::incomplete);
    EXPECT_FALSE(req.headers_whole);
    in = head + "a\nb";
    // Three of the four announced bytes are there, so the request stays incomplete, but what the
    // headers said can already be read from req. The mixed case of "100-Continue" checks that the
    // value is compared without regard to case.
    ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::incomplete);
    EXPECT_TRUE(req.headers_whole);
    EXPECT_TRUE(req.expect_continue);
    EXPECT_EQ(req.path, "/api/key");
    in += "\n";
    // The fourth byte completes the body. The buffer still held the headers from the call before,
    // since an incomplete parse takes nothing, so the reader goes over them again with the same
    // req.
    ASSERT_EQ(parse_http_request(in, req, status, why), http_parse::complete) << why;
    EXPECT_EQ(req.body, "a\nb\n");
}

} // namespace
} // namespace pandel::sim
