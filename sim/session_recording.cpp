/*
 * Runs one recording at a time on a thread of its own, which reports back through fields guarded
 * by lock_. start makes the directory and a first script, then launches run; stop only raises
 * stop_ and moves the phase. run stays in record_feed until that returns, then stores the outcome
 * and goes back to idle. wake_ is called with lock_ released, once the feed is open and again at
 * the end.
 */
#include "sim/session_recording.h"

#include "sim/trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace pandel::sim {

namespace {

const char *phase_name(session_recording::phase p) {
    switch (p) {
    case session_recording::phase::idle:
        return "idle";
    case session_recording::phase::starting:
        return "starting";
    case session_recording::phase::recording:
        return "recording";
    case session_recording::phase::stopping:
        return "stopping";
    }
    return "idle";
}

// The script's first bytes, written and closed: false with errno when the
// disk takes nothing. The thread writes the real header once its feed says
// which clock the session runs on.
bool first_bytes(const std::string &path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "# A session being recorded in pandel-sim\n";
    out.close();
    return static_cast<bool>(out);
}

} // namespace

session_recording::session_recording(std::string recordings_dir, std::string control_path,
                                     std::function<void()> wake)
    : root_(std::move(recordings_dir)), control_path_(std::move(control_path)),
      wake_(std::move(wake)) {}

session_recording::~session_recording() {
    // Raised before the join, which would otherwise wait on a recording that nobody had asked to
    // end.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void session_recording::join_finished() {
    // Only called once the phase is idle again: the thread has no more to
    // do than return.
    if (thread_.joinable())
        thread_.join();
}

int session_recording::start() {
    std::lock_guard<std::mutex> hold(lock_);
    if (phase_ != phase::idle)
        return 409;
    join_finished();
    ::mkdir(root_.c_str(), 0755);
    std::string dir;
    for (;;) {
        // The count starts at zero in each object, so directories left by earlier runs are stepped
        // over: with session-1 and session-2 present, the first start takes session-3.
        dir = root_ + "/session-" + std::to_string(++sessions_);
        if (::mkdir(dir.c_str(), 0755) == 0)
            break;
        if (errno != EEXIST) {
            // Copied at once, since the string work below may change errno.
            const int why = errno;
            script_.clear();
            summary_ = replay::recording_summary{};
            error_ = "cannot make " + dir + ": " + std::strerror(why);
            return why == ENOSPC || why == EDQUOT ? 507 : 500;
        }
    }
    script_ = dir + "/session.pdl";
    summary_ = replay::recording_summary{};
    error_.clear();
    // Streams need not set errno on failure. Clearing it keeps a stale value out of the message;
    // if it is still 0 afterwards, EIO stands in and the answer is 500.
    errno = 0;
    if (!first_bytes(script_)) {
        const int why = errno ? errno : EIO;
        error_ = "cannot write " + script_ + ": " + std::strerror(why) + "; nothing is recorded";
        ::unlink(script_.c_str());
        ::rmdir(dir.c_str());
        return why == ENOSPC || why == EDQUOT ? 507 : 500;
    }
    // Still true from the last session's stop; it must be cleared before the new thread gets to
    // see it.
    stop_ = false;
    phase_ = phase::starting;
    // The thread gets its own copy of the path, so it reads script_ without the lock.
    thread_ = std::thread(&session_recording::run, this, script_);
    return 0;
}

// A repeated stop while the phase is still stopping also returns 0.
int session_recording::stop() {
    std::lock_guard<std::mutex> hold(lock_);
    if (phase_ == phase::idle)
        return 409;
    stop_ = true;
    phase_ = phase::stopping;
    return 0;
}

session_recording::phase session_recording::current() {
    std::lock_guard<std::mutex> hold(lock_);
    return phase_;
}

// Until the phase is idle, lines and frames read 0 and error is empty, while script already names
// the new file. "recording" turns false as soon as stop is called.
std::string session_recording::json() {
    std::lock_guard<std::mutex> hold(lock_);
    const bool running = phase_ != phase::idle;
    const bool recording = phase_ == phase::starting || phase_ == phase::recording;
    return "{\"recording\":" + std::string(recording ? "true" : "false") + ",\"state\":\"" +
           phase_name(phase_) + "\",\"script\":" + json_quote(script_) +
           ",\"lines\":" + std::to_string(running ? 0 : summary_.lines) +
           ",\"frames\":" + std::to_string(running ? 0 : summary_.frames) +
           ",\"error\":" + json_quote(running ? "" : error_) + "}";
}

void session_recording::run(std::string script) {
    std::string error, lost_frame;
    replay::recording_summary summary;
    int r = replay::record_feed(
        control_path_, script, stop_, summary, error,
        [&lost_frame](const std::string &text) {
            // A golden frame the disk would not take is the session's
            // failure too, told when it stops.
            if (lost_frame.empty() && text.rfind("the golden frame was not kept", 0) == 0)
                lost_frame = text;
        },
        [this] {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // A stop may have come while the feed was opening; stopping must then not be
                // turned back into recording.
                if (phase_ == phase::starting)
                    phase_ = phase::recording;
            }
            wake_();
        });
    {
        std::lock_guard<std::mutex> hold(lock_);
        summary_ = summary;
        // A failure of the recording itself outranks a lost frame, of which only the first is
        // kept.
        error_ = r < 0 ? error : lost_frame;
        // Set under the same hold as the outcome, so json never shows idle with the previous
        // session's figures.
        phase_ = phase::idle;
    }
    wake_();
}

} // namespace pandel::sim
