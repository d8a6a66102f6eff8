// The simulated panel's devices as the page and the recorder see them:
// the display's power and dot current, the backlight line, the frames and
// the flash erases, from every device event of the server, each with its
// trace record.
#include "sim/server_child.h"

#include "platform/panel_requests.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace pandel::sim::server_process {

namespace {

std::int32_t le32(const std::vector<std::uint8_t> &b, std::size_t at) {
    if (b.size() < at + 4)
        return 0;
    return static_cast<std::int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                     static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool is_flash(const std::string &path) {
    for (const char *p : flash_paths)
        if (path == p)
            return true;
    return false;
}

} // namespace

// Every device event of the server, as the page's request log and state.
void observe(const device_event &ev) {
    display_state &d = child->display;
    switch (ev.kind) {
    case device_event::IOCTL:
        if (ev.path == panel::glcd_path && ev.request == panel::glcd_dot_current) {
            for (int i = 0; i < 3; ++i)
                d.dot[i] = le32(ev.bytes, 4 * static_cast<std::size_t>(i));
            bool full = std::equal(d.dot, d.dot + 3, panel::dot_current_full);
            bool dim = std::equal(d.dot, d.dot + 3, panel::dot_current_dimmed);
            // The server switches the panel on with request 2 only once, at
            // start-up; a wake asks for full current and nothing else. So the
            // simulated driver powers the panel up when full current is asked
            // for; a dim request leaves a dark panel dark.
            if (full)
                d.on = 1;
            emit_text(trace_kind::device, "glcd request %lu (dot current) %d, %d, %d%s",
                      panel::glcd_dot_current, d.dot[0], d.dot[1], d.dot[2],
                      full  ? ": full"
                      : dim ? ": dimmed"
                            : "");
            publish_state();
        } else if (ev.path == panel::glcd_path && ev.request == panel::glcd_panel_power) {
            d.on = le32(ev.bytes, 0);
            emit_text(trace_kind::device, "glcd request %lu (panel) %d: %s",
                      panel::glcd_panel_power, d.on, d.on ? "on" : "off");
            publish_state();
        } else if (ev.path == panel::gpio_path && ev.request == panel::gpio_set_line) {
            int line = le32(ev.bytes, 0);
            int state = ev.bytes.size() > 4 ? ev.bytes[4] : 0;
            const bool backlight = line == panel::backlight_line;
            if (backlight)
                d.backlight = state;
            emit_text(trace_kind::device, "gpio request %lu line %d state %d%s",
                      panel::gpio_set_line, line, state,
                      backlight ? (state ? ": backlight on" : ": backlight off") : "");
            publish_state();
        } else if (ev.path == panel::glcd_path && ev.request == panel::glcd_set_area &&
                   ev.bytes.size() >= panel::glcd_set_area_bytes) {
            // First and last column, first and last row.
            emit_text(trace_kind::device, "glcd request %lu (set area) %d-%d x %d-%d",
                      panel::glcd_set_area, le32(ev.bytes, 0), le32(ev.bytes, 4), le32(ev.bytes, 8),
                      le32(ev.bytes, 12));
        } else if (ev.path == panel::glcd_path) {
            std::string args;
            for (std::size_t i = 0; i + 4 <= ev.bytes.size(); i += 4)
                args += (args.empty() ? " " : ", ") + std::to_string(le32(ev.bytes, i));
            if (ev.bytes.empty())
                args = " value " + std::to_string(ev.value);
            emit_text(trace_kind::device, "glcd request %lu%s", ev.request, args.c_str());
        } else {
            emit_text(trace_kind::device, "%s request %lu", ev.path.c_str(), ev.request);
        }
        break;
    case device_event::WRITE:
        if (ev.path == panel::glcd_path && ev.length == frame_size) {
            ++d.frames;
            ++child->frame_number;
            const auto &frame = child->devs->last_frame();
            publish(message::frame, frame.data(), frame.size());
            trace_event e;
            e.kind = trace_kind::frame;
            emit(std::move(e));
            publish_state();
        } else if (is_flash(ev.path)) {
            flash_session &f = child->flash[ev.path];
            if (ev.result > 0)
                f.written += static_cast<std::size_t>(ev.result);
            for (auto b : ev.bytes)
                if (b != 0)
                    f.all_zero = false;
        } else if (ev.path == "/tmp/svcctl") {
            std::string text(ev.bytes.begin(), ev.bytes.end());
            emit_text(trace_kind::device, "svcctl: \"%s\"%s", text.c_str(),
                      ev.result < 0 ? " (failed)" : "");
        } else {
            emit_text(trace_kind::device, "write %s: %zu bytes%s", ev.path.c_str(), ev.length,
                      ev.result < 0 ? " (failed)" : "");
        }
        break;
    case device_event::OPEN:
        if (ev.result < 0)
            emit_text(trace_kind::device, "open %s failed", ev.path.c_str());
        else if (is_flash(ev.path))
            child->flash[ev.path] = flash_session{};
        else if (ev.path == "/tmp/svcctl")
            emit_text(trace_kind::device, "open %s", ev.path.c_str());
        break;
    case device_event::CLOSE:
        if (is_flash(ev.path)) {
            const flash_session &f = child->flash[ev.path];
            emit_text(trace_kind::device, "%s: %zu bytes written%s", ev.path.c_str(), f.written,
                      f.written && f.all_zero ? ", all zero (erased)" : "");
        }
        break;
    case device_event::SYNC:
        emit_text(trace_kind::device, "sync");
        break;
    case device_event::READ:
        break;
    }
}

} // namespace pandel::sim::server_process
