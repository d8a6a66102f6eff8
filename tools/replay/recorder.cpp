/*
 * Turns a simulator session into script lines, one event at a time. Apart from a boot, each event
 * passed to script_recorder::add first moves the script's clock, with an advance line where time
 * has passed, and then appends the line that repeats or checks it. Events must come in the order
 * they happened, because the clock, the selected client and the display state carry over from one
 * to the next. command_line finds the wording for a client's frame, largely by building candidate
 * frames and comparing bytes.
 */
#include "tools/replay/recorder.h"

#include "client/pandel_client.h"
#include "server/keys.h"

#include <cstdio>
#include <cstdlib>

namespace pandel::replay {

namespace {

// Where the server's timers and the hold measure change what a key does,
// in milliseconds after the key: the multi-tap commit, the function key's
// second characters, the key-3 hold (more than ten whole seconds on the
// monotonic clock, so 10 s never resets and 11 s always does), the dimming and
// the switching off.
constexpr std::int64_t timer_edges[] = {1000, 1500, 10000, 11000, 30000, 60000};

const char *key_name(unsigned code) {
    const key_row *key = find_key(code);
    return key != nullptr ? key->name : nullptr;
}

// The empty text needs quotes because the word would otherwise vanish from the line. The range
// test takes in 0x20, so a space forces them too.
bool needs_quotes(const std::string &text) {
    if (text.empty())
        return true;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#')
            return true;
    }
    return false;
}

// The frame comes in by reference, so in frame_of(builder(f), f) it is read after the builder has
// run, in whatever order the arguments are evaluated. A failed build gives an empty string, which
// the match loop in command_line skips.
std::string frame_of(int result, const std::string &frame) {
    return result < 0 ? std::string() : frame;
}

// The first of the candidates whose frame is exactly these bytes.
struct candidate {
    std::string line;
    std::string frame;
};

} // namespace

// Below 1000 ms a time goes to the nearest 100 ms but never up to 1000, which would carry it over
// the first edge: 449 gives 400, 450 gives 500, and 970 gives 900. From 1000 ms on it drops to the
// last edge reached: 1499 gives 1000, 10999 gives 10000 and 75000 gives 60000. A negative time
// counts as 0.
std::int64_t round_to_timers(std::int64_t since_key_ms) {
    if (since_key_ms < timer_edges[0]) {
        std::int64_t tenths = (std::max<std::int64_t>(since_key_ms, 0) + 50) / 100 * 100;
        return std::min<std::int64_t>(tenths, timer_edges[0] - 100);
    }
    std::int64_t edge = timer_edges[0];
    // The last edge that was reached wins, so timer_edges must stay in ascending order.
    for (std::int64_t e : timer_edges)
        if (since_key_ms >= e)
            edge = e;
    return edge;
}

std::string quoted_word(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7f) {
            // Bytes outside ASCII are written one by one with two digits each: c3 a9 hex becomes
            // \xc3\xa9.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string script_word(const std::string &text) {
    return needs_quotes(text) ? quoted_word(text) : text;
}

std::string command_line(unsigned char code, const std::string &payload) {
    std::string frame;
    // The result starts with # like the script's heading, so the replay goes on without this
    // command.
    if (build_frame(frame, static_cast<char>(code), payload) < 0)
        return "# a frame too long to send again: command " + std::to_string(code);
    const bool has_zero = payload.find('\0') != std::string::npos;
    struct text_command {
        char code;
        const char *name;
    };
    static const text_command texts[] = {
        {'T', "text"},
        {'w', "full-text"},
        {'M', "menu"},
        {'i', "input"},
        {'p', "masked-input"},
        {'I', "full-input"},
        {'P', "full-masked-input"},
        {'m', "value"},
    };
    // These subcommands are chosen by the code alone, without comparing frames. A payload with a
    // zero byte is left to the steps below, where send can write it as \x00.
    for (const text_command &t : texts)
        if (static_cast<char>(code) == t.code && !has_zero)
            return std::string(t.name) + " " + quoted_word(payload);

    // Each candidate pairs a script line with the frame that line would send. Comparing finished
    // frames means that payload formats need not be taken apart here; the first equal frame wins.
    std::vector<candidate> others;
    std::string f;
    others.push_back(
        {"method alphabet", frame_of(frame_input_method(f, input_method::alphabet), f)});
    others.push_back({"method dtmf", frame_of(frame_input_method(f, input_method::dtmf), f)});
    others.push_back({"give-input", frame_of(frame_give_input(f), f)});
    others.push_back({"wallpaper", frame_of(frame_wallpaper(f), f)});
    for (auto [word, power] :
         {std::pair{"lock", display_power::lock}, std::pair{"unlock", display_power::unlock},
          std::pair{"on", display_power::on}, std::pair{"off", display_power::off}})
        others.push_back(
            {std::string("display ") + word, frame_of(frame_display_power(f, power), f)});
    for (int v = 0; v <= 1; ++v) {
        const char *word = v ? "on" : "off";
        others.push_back(
            {std::string("mute ") + word, frame_of(frame_status_icon(f, status_icon::mute, v), f)});
        others.push_back({std::string("pending ") + word,
                          frame_of(frame_status_icon(f, status_icon::pending_call, v), f)});
    }
    // The 129 volume candidates, off and 0 to 127, are built for this code only, to spare every
    // other command the work.
    if (code == 'B') {
        others.push_back(
            {"volume off", frame_of(frame_status_icon(f, status_icon::volume, -1), f)});
        for (int level = 0; level <= 127; ++level)
            others.push_back({"volume " + std::to_string(level),
                              frame_of(frame_status_icon(f, status_icon::volume, level), f)});
    }
    if ((code == 'L' || code == 't') && !payload.empty() && payload.size() < 12) {
        char *end = nullptr;
        // Parsing only proposes a candidate, and the byte comparison below decides. The payload
        // "1f" under 't' is read as hexadecimal and proposes scroll 31; if the frame built for
        // that is not the recorded one, the command falls through to send.
        long n = std::strtol(payload.c_str(), &end, code == 't' ? 16 : 10);
        if (end && *end == '\0') {
            if (code == 'L' && n >= 1 && n <= 59)
                others.push_back({"take-input " + std::to_string(n),
                                  frame_of(frame_take_input(f, static_cast<int>(n)), f)});
            if (code == 't' && n >= 0)
                others.push_back({"scroll " + std::to_string(n), frame_of(frame_scroll(f, n), f)});
        }
    }
    for (const candidate &c : others)
        if (!c.frame.empty() && c.frame == frame)
            return c.line;
    auto byte = static_cast<unsigned char>(code);
    // The code stands unquoted after send, so a byte that would split, quote or end the word
    // yields a comment line instead.
    if (byte <= 0x20 || byte >= 0x7f || code == '"' || code == '\'' || code == '#' || code == '\\')
        return "# a command byte that a script line cannot name: " + std::to_string(byte);
    return std::string("send ") + static_cast<char>(code) + " " + quoted_word(payload);
}

script_recorder::script_recorder(bool real_clock) : real_clock_(real_clock) {}

void script_recorder::emit(std::string line) {
    body_.push_back(std::move(line));
}

void script_recorder::advance_to(std::int64_t time_ms) {
    // The first event after the start or a reboot only sets the script's clock and both anchors;
    // no advance is written, as there is nothing yet to measure from.
    if (!started_) {
        started_ = true;
        emitted_ms_ = time_ms;
        anchor_real_ = time_ms;
        anchor_script_ = time_ms;
        return;
    }
    std::int64_t target = time_ms;
    if (real_clock_)
        target = anchor_script_ + round_to_timers(time_ms - anchor_real_);
    // The script's clock never runs backwards: a target at or before the time already reached adds
    // no line.
    if (target > emitted_ms_) {
        emit("advance " + std::to_string(target - emitted_ms_));
        emitted_ms_ = target;
    }
}

// Labels count from 1 in the order clients are first seen, which leaves 0 free to mean that no
// client is selected. The boot is part of the key, so client 1 of a new server process gets a
// label of its own.
int script_recorder::label(const session_event &event) {
    for (const auto &entry : labels_)
        if (entry.first == std::pair{event.boot, event.client})
            return entry.second;
    int next = static_cast<int>(labels_.size()) + 1;
    labels_.push_back({{event.boot, event.client}, next});
    return next;
}

void script_recorder::select(const session_event &event) {
    int l = label(event);
    // A client line is written only when the client changes; consecutive events of one client
    // share it.
    if (l != current_label_) {
        emit("client " + std::to_string(l));
        current_label_ = l;
    }
}

void script_recorder::add(const session_event &event) {
    using k = session_event::kind;
    if (event.what == k::boot) {
        // The first boot seen is the one the recording started in. A new
        // server starts its clock again; the script waits for it and
        // counts from its first event.
        // A reboot before anything was recorded (a power cycle just after
        // the recording began) is where the recording starts.
        if (boot_ >= 0 && event.boot != boot_ && !body_.empty()) {
            emit("wait-reboot");
            // Forgetting the selected client and the display state makes the next events after the
            // reboot write their client and expect-display lines afresh.
            current_label_ = 0;
            display_.clear();
        }
        // Clearing this makes the next event set the clock and anchors anew, so no advance is
        // computed between the clocks of two servers.
        started_ = false;
        boot_ = event.boot;
        return;
    }
    if (boot_ < 0)
        boot_ = event.boot;
    // An event from another server process can arrive without its boot event, so one is made up
    // here. The nested call returns from the boot branch, so it goes no deeper.
    if (event.boot != boot_) {
        session_event b;
        b.what = k::boot;
        b.boot = event.boot;
        add(b);
    }
    // The clock must move before the anchors do. The time leading up to a key belongs to the
    // previous anchor; with the anchors moved first it would come out as 0 and the advance would
    // be lost.
    advance_to(event.time_ms);
    // Every key byte starts the timers again, and so does a display power
    // command; the times up to the next are rounded from there.
    const bool restarts_timers =
        event.what == k::key || (event.what == k::command && event.code == 'o');
    // The script anchor is the rounded time, not the real one: a key at 6200 that was placed at
    // 6000 sets the anchors to 6200 and 6000, and later times count from that pair.
    if (restarts_timers) {
        anchor_real_ = event.time_ms;
        anchor_script_ = emitted_ms_;
    }
    switch (event.what) {
    case k::connected:
        select(event);
        emit("connect");
        break;
    case k::command:
        select(event);
        emit(command_line(event.code, event.payload));
        break;
    case k::packet:
        select(event);
        emit("expect " + script_word(event.payload));
        break;
    case k::closed:
        select(event);
        emit("disconnect");
        break;
    case k::key: {
        // The high bit marks a release and the low seven bits are the key: 0x83 gives "release 3".
        // A key without a name simply gets no remark after the number.
        unsigned code = event.code & 0x7fu;
        const char *name = key_name(code);
        std::string line =
            std::string(event.code & 0x80 ? "release " : "press ") + std::to_string(code);
        if (name)
            line += std::string("  # ") + name;
        emit(line);
        break;
    }
    case k::display:
        // A repeated report of the same power state adds no line, so the script checks changes
        // only.
        if (event.payload != display_) {
            display_ = event.payload;
            emit("expect-display " + event.payload);
        }
        break;
    case k::mark:
        emit("expect-frame " + script_word(event.payload));
        break;
    case k::boot:
        break;
    }
}

// The heading is made on each call and is not part of body_, so lines() does not count it and
// recording can go on afterwards.
std::string script_recorder::script() const {
    std::string out = "# A session recorded in pandel-sim; run it with\n"
                      "#   pandelctl sim run THIS-FILE\n"
                      "# on a simulator started with --virtual-clock.\n";
    if (real_clock_)
        out += "# Recorded on the real clock: each time after a key is rounded down to\n"
               "# the server's timers it passed (multi-tap 1000 ms, function key 1500 ms,\n"
               "# key-3 hold 10 s / 11 s, dimming 30 s, off 60 s), to 100 ms below them.\n";
    for (const std::string &line : body_)
        out += line + "\n";
    return out;
}

} // namespace pandel::replay
