#include "platform/framework.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pandel {

namespace {

log_sink the_sink = nullptr;
void *the_sink_arg = nullptr;

int log_threshold() {
    const char *env = std::getenv("PANDEL_LOG_LEVEL");
    return env ? std::atoi(env) : 99;
}

// Appends text to a line being built in [*at, end); false when it does not
// fit.
bool append(char **at, const char *end, const char *text, std::size_t n) {
    if (static_cast<std::size_t>(end - *at) < n)
        return false;
    std::memcpy(*at, text, n);
    *at += n;
    return true;
}

// In decimal, as %d writes it.
bool append_int(char **at, const char *end, int value) {
    char digits[16];
    char *first = digits + sizeof digits;
    // Negated as unsigned: the most negative int has no positive int.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--first = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--first = '-';
    return append(at, end, first, static_cast<std::size_t>(digits + sizeof digits - first));
}

// "<level> function(file:line): message" and a newline, in one write of
// standard error (which never waits: log_stream.cpp). The line is put together here rather than by
// fprintf, which costs more than the rest of a key's handling; the bytes are the same.
void write_line(int level, const char *function, const char *file, int line, const char *message) {
    char text[1400];
    char *at = text;
    const char *const end = text + sizeof text;
    const bool fits =
        append(&at, end, "<", 1) && append_int(&at, end, level) && append(&at, end, "> ", 2) &&
        append(&at, end, function, std::strlen(function)) && append(&at, end, "(", 1) &&
        append(&at, end, file, std::strlen(file)) && append(&at, end, ":", 1) &&
        append_int(&at, end, line) && append(&at, end, "): ", 3) &&
        append(&at, end, message, std::strlen(message)) && append(&at, end, "\n", 1);
    if (fits)
        log_stream_write(2, text, static_cast<std::size_t>(at - text));
    else
        trace_err("<%d> %s(%s:%d): %s\n", level, function, file, line, message);
}

} // namespace

void set_log_sink(log_sink sink, void *arg) {
    the_sink = sink;
    the_sink_arg = arg;
}

void debug_log(int level, const char *function, const char *file, int line, const char *format,
               ...) {
    // %m must see the errno of the failure being logged, not one of ours.
    int saved_errno = errno;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    if (the_sink)
        the_sink(the_sink_arg, level, function, file, line, message);
    static const int threshold = log_threshold();
    if (level <= threshold) {
        // One line per call, whatever the message ends with.
        std::size_t n = 0;
        while (message[n] != '\0')
            ++n;
        while (n > 0 && message[n - 1] == '\n')
            message[--n] = '\0';
        write_line(level, function, file, line, message);
    }
    errno = saved_errno;
}

} // namespace pandel
