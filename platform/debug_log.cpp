#include "platform/framework.h"

#include <algorithm>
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
// fit. The pieces are a few bytes each: copied a byte at a time, they cost
// less than a call of memcpy and strlen.
bool append(char **at, const char *end, const char *text, std::size_t n) {
    if (static_cast<std::size_t>(end - *at) < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        (*at)[i] = text[i];
    *at += n;
    return true;
}

// The same for a NUL-terminated text.
bool append_text(char **at, const char *end, const char *text) {
    char *to = *at;
    for (; *text != '\0'; ++text) {
        if (to == end) {
            *at = to;
            return false;
        }
        *to++ = *text;
    }
    *at = to;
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

// What vsnprintf writes for a format whose only conversions are %d, %s and
// %%, put together here: on the board vsnprintf costs more than the rest of
// a key's handling, and most of the log's formats are this plain. false at
// any other conversion (%m, widths, ...): the caller then formats the whole
// message with vsnprintf, from its own copy of the arguments.
bool format_plain(char *out, std::size_t size, const char *format, va_list ap,
                  std::size_t *length) {
    *length = 0;
    if (size == 0)
        return true;
    char *at = out;
    // Past its end the text is cut off, as vsnprintf cuts it.
    const char *const end = out + size - 1;
    auto put = [&](const char *text) {
        while (*text != '\0' && at < end)
            *at++ = *text++;
    };
    for (const char *p = format; at < end;) {
        const char c = *p++;
        if (c == '\0')
            break;
        if (c != '%') {
            *at++ = c;
            continue;
        }
        const char conversion = *p++;
        if (conversion == '%') {
            *at++ = '%';
        } else if (conversion == 'd') {
            // An int's eleven characters always fit; the line may still
            // cut them off.
            char digits[16];
            char *last = digits;
            append_int(&last, digits + sizeof digits, va_arg(ap, int));
            // append_int has written every byte up to last; the analyzer
            // loses count of them in its loop.
            for (const char *d = digits; d < last && at < end;)
                *at++ = *d++; // NOLINT(clang-analyzer-core.uninitialized.Assign)
        } else if (conversion == 's') {
            const char *text = va_arg(ap, const char *);
            put(text != nullptr ? text : "(null)");
        } else {
            return false;
        }
    }
    *at = '\0';
    *length = static_cast<std::size_t>(at - out);
    return true;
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
    // The line on standard error, "<level> function(file:line): message"
    // and a newline, is put together here rather than by fprintf, which
    // costs more than the rest of a key's handling; the bytes are the same.
    // The message is formatted straight after the line's head.
    constexpr std::size_t head_room = 400;
    constexpr std::size_t message_size = 1024; // the longest message kept is 1,023 bytes
    char text[head_room + message_size];
    char *at = text;
    const char *const head_end = text + head_room;
    const bool head_fits = append_text(&at, head_end, "<") && append_int(&at, head_end, level) &&
                           append_text(&at, head_end, "> ") &&
                           append_text(&at, head_end, function) &&
                           append_text(&at, head_end, "(") && append_text(&at, head_end, file) &&
                           append_text(&at, head_end, ":") && append_int(&at, head_end, line) &&
                           append_text(&at, head_end, "): ");
    char *const message = head_fits ? at : text;
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    va_list plain;
    va_copy(plain, ap);
    std::size_t n = 0;
    if (!format_plain(message, message_size, format, plain, &n)) {
        const int written = vsnprintf(message, message_size, format, ap);
        n = written < 0 ? 0 : std::min(static_cast<std::size_t>(written), message_size - 1);
        message[n] = '\0';
    }
    va_end(plain);
    va_end(ap);
    if (the_sink)
        the_sink(the_sink_arg, level, function, file, line, message);
    static const int threshold = log_threshold();
    if (level <= threshold) {
        // One line per call, whatever the message ends with.
        while (n > 0 && message[n - 1] == '\n')
            message[--n] = '\0';
        if (head_fits) {
            message[n] = '\n';
            log_stream_write(2, text, static_cast<std::size_t>(message + n + 1 - text));
        } else {
            trace_err("<%d> %s(%s:%d): %s\n", level, function, file, line, message);
        }
    }
    errno = saved_errno;
}

} // namespace pandel
