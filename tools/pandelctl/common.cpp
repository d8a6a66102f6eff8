/*
 * Holds the text and number helpers that the commands share. unescape turns a typed argument into
 * bytes and show_bytes turns bytes back into a form that unescape reads to the same bytes, so
 * printed packets can be typed again.
 */
#include "tools/pandelctl/common.h"

#include "client/pandel_client.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pandel::ctl {

// out is cleared first, so it must not be the same string as in. On failure it keeps the part
// converted so far, and error says why.
bool unescape(const std::string &in, std::string &out, std::string &error) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= in.size()) {
            error = "a backslash ends the text; write \\\\ for a backslash";
            return false;
        }
        char e = in[++i];
        switch (e) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case '\'':
            out += '\'';
            break;
        case 'x': {
            // i stands on the x here, so both digits exist only if i + 2 is a valid index. The
            // casts keep isxdigit from getting a negative value.
            if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
                error = "\\x needs two hexadecimal digits";
                return false;
            }
            // stoi cannot throw, as both digits were tested. \x00 gives a zero byte, which the
            // string keeps.
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + e + " (known: \\n \\t \\\\ \\\" \\xHH)";
            return false;
        }
    }
    return true;
}

std::string show_bytes(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (b < 0x20 || b >= 0x7f) {
            // The longest result is four characters and the terminating zero.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

bool parse_long(const std::string &text, long &value, int base) {
    // strtol would stop at once on an empty text with *end at the terminating zero, and it would
    // pass as 0.
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    // The whole text has to be used up and fit a long: "5x" fails. value may have been written
    // even then, so callers go by the result.
    return errno == 0 && end && *end == '\0';
}

int no_server(const std::string &path) {
    std::fprintf(stderr,
                 "pandelctl: %s\n"
                 "pandelctl: is pandel or pandel-sim running? The socket is chosen with --socket "
                 "PATH or PANDEL_SOCKET (now %s).\n",
                 client_error(), path.c_str());
    return exit_no_server;
}

} // namespace pandel::ctl
