#include "platform/framework.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace pandel {

namespace {

log_sink the_sink = nullptr;
void *the_sink_arg = nullptr;

int log_threshold() {
    const char *env = std::getenv("PANDEL_LOG_LEVEL");
    return env ? std::atoi(env) : 99;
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
        std::fprintf(stderr, "<%d> %s(%s:%d): %s\n", level, function, file, line, message);
    }
    errno = saved_errno;
}

} // namespace pandel
