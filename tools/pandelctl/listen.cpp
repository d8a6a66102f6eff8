#include "tools/pandelctl/listen.h"

#include "client/pandel_client.h"
#include "tools/pandelctl/common.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace pandel::ctl {
namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    interrupted = 1;
}

} // namespace

int parse_listen(const std::vector<std::string> &args, listen_options &opt, std::string &error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (i + 1 >= args.size()) {
            error = "listen: " + a + " needs a value";
            return -1;
        }
        const std::string &v = args[++i];
        if (a == "--until") {
            opt.until = v;
        } else if (a == "--count") {
            if (!parse_long(v, opt.count, 10) || opt.count < 1) {
                error = "listen: --count needs a number above 0";
                return -1;
            }
        } else if (a == "--timeout") {
            if (!parse_long(v, opt.timeout_ms, 10) || opt.timeout_ms < 0) {
                error = "listen: --timeout needs milliseconds";
                return -1;
            }
        } else {
            error = "listen: unknown option " + a;
            return -1;
        }
    }
    return 0;
}

int listen(int fd, const listen_options &opt) {
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    packet_reader reader;
    long seen = 0;
    auto start = std::chrono::steady_clock::now();
    while (!interrupted) {
        int wait = 200;
        if (opt.timeout_ms >= 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            if (spent >= opt.timeout_ms)
                break;
            wait = static_cast<int>(std::min<long>(200, opt.timeout_ms - spent));
        }
        packet p;
        int r = client_read_packet(fd, reader, p, wait);
        if (r < 0) {
            if (reader.failed) {
                std::fprintf(stderr, "pandelctl: malformed packet stream: %s\n", client_error());
                return exit_failed;
            }
            // The server closed the connection: the end of what there is to hear.
            std::fprintf(stderr, "pandelctl: %s\n", client_error());
            return (opt.until.empty() && opt.count < 0) ? 0 : exit_failed;
        }
        if (r == 0)
            continue;
        std::printf("%s\n", show_bytes(packet_bytes(p)).c_str());
        std::fflush(stdout);
        ++seen;
        if (!opt.until.empty() && opt.until.find(p.type) != std::string::npos)
            return 0;
        if (opt.count > 0 && seen >= opt.count)
            return 0;
    }
    if (interrupted)
        return 0;
    if (!opt.until.empty() || opt.count > 0) {
        std::fprintf(stderr, "pandelctl: listen timed out after %ld ms\n", opt.timeout_ms);
        return exit_failed;
    }
    return 0;
}

} // namespace pandel::ctl
