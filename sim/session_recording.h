// The page's session recording: a thread follows the simulator's trace
// feed into a script and its golden frames, in a new directory under the
// state directory for each session. The page server's loop never waits
// on that thread: start and stop only set things going, the thread tells
// the loop (wake) when it has opened its feed or written its script, and
// the loop answers the request that waits for it then.
#pragma once

#include "tools/replay/feed_recording.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace pandel::sim {

class session_recording {
  public:
    enum class phase {
        idle,      // nothing under way; the last session's outcome is kept
        starting,  // the thread is opening its feed
        recording, // keys from now on are in the script
        stopping,  // the thread is taking in the rest and writing the script
    };

    session_recording(std::string recordings_dir, std::string control_path,
                      std::function<void()> wake);
    ~session_recording(); // stops a session under way and waits for it
    session_recording(const session_recording &) = delete;
    session_recording &operator=(const session_recording &) = delete;

    // A new session: its directory and the first lines of its script are
    // written here, at once, so that a disk that takes nothing says so in
    // the answer to the start. 0 when the thread is on its way (the answer
    // is due once current() is no longer starting), else the HTTP status
    // to answer with: 409 while a session is under way, 507 when the disk
    // is full, 500 when nothing can be written for another reason.
    int start();
    // 0 when a session under way was asked to stop (the answer is due once
    // current() is idle), 409 when none is.
    int stop();
    phase current();
    // {"recording":..,"state":"idle|starting|recording|stopping","script":..,
    //  "lines":..,"frames":..,"error":..}
    std::string json();

  private:
    void run(std::string script);
    void join_finished(); // a thread that has ended is joined before the next

    std::string root_, control_path_;
    std::function<void()> wake_;
    std::mutex lock_;
    phase phase_ = phase::idle;
    std::string script_;
    replay::recording_summary summary_;
    std::string error_;
    int sessions_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace pandel::sim
