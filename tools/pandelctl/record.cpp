// pandelctl sim record: the simulator's trace from now until Ctrl-C as a
// script, with a golden frame for every mark.
#include "tools/pandelctl/common.h"
#include "tools/pandelctl/control.h"
#include "tools/pandelctl/sim.h"
#include "tools/replay/feed_recording.h"

#include <atomic>
#include <csignal>
#include <cstdio>

namespace pandel::ctl {
namespace {

std::atomic<bool> stop_recording{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void on_stop(int) {
    stop_recording = true;
}

// Clients connected before the recording sent their first commands outside
// it: the script would replay their later lines without them.
void warn_early_clients(sim_context &ctx) {
    std::string reply, error;
    if (control_call(ctx.control, "screen", reply, error) < 0)
        return;
    const long clients = field_of(reply, "clients");
    ctx.control.drop(); // the markup after the answer is not wanted
    if (clients > 0)
        std::fprintf(stderr,
                     "pandelctl: note: %ld client%s connected before the recording: what came "
                     "before is not in the script, and its replay will fail; start the recording "
                     "before the programs, or power cycle now (the page's Power cycle) so that "
                     "their sessions start inside it\n",
                     clients, clients == 1 ? " was" : "s were");
}

} // namespace

int record_session(sim_context &ctx, const std::string &file) {
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    replay::recording_summary summary;
    std::string error;
    int r = replay::record_feed(
        ctx.control.path, file, stop_recording, summary, error,
        [](const std::string &text) { std::fprintf(stderr, "pandelctl: %s\n", text.c_str()); },
        [&file, &ctx] {
            std::fprintf(stderr,
                         "pandelctl: recording into %s; pandelctl sim mark [NAME] keeps a golden "
                         "frame; Ctrl-C stops\n",
                         file.c_str());
            warn_early_clients(ctx);
        });
    if (r < 0) {
        std::fprintf(stderr, "pandelctl: %s\n", error.c_str());
        return summary.clock.empty() ? exit_no_server : exit_failed;
    }
    std::printf("%s: %d lines, %d golden frames\n", file.c_str(), summary.lines, summary.frames);
    return 0;
}

} // namespace pandel::ctl
