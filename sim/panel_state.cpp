/*
 * Adds trace records to a bounded list and counts state changes to wake whoever waits on them.
 * add_note does both under one hold of the lock, then publishes the record.
 */
#include "sim/panel_state.h"

#include <cstdio>

namespace pandel::sim {

std::uint64_t add_event(panel_state &s, const trace_event &event) {
    std::uint64_t id = s.next_event_id++;
    s.events.emplace_back(id, event);
    // The oldest go first and ids are not reused: after 2001 records the list holds ids 2 to 2001.
    while (s.events.size() > events_kept)
        s.events.pop_front();
    return id;
}

void bump(panel_state &s) {
    ++s.version;
    s.changed.notify_all();
    if (s.on_change)
        s.on_change();
}

void add_note(panel_state &s, const std::string &text) {
    trace_event event;
    event.kind = trace_kind::note;
    event.text = text;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        event.time_ms = s.time_ms;
        event.boot = s.boot;
        event.frame = s.frame_number;
        add_event(s, event);
        bump(s);
    }
    s.trace.publish(event);
}

std::string log_line(const trace_event &event) {
    char head[32];
    std::snprintf(head, sizeof head, "%8lld ms  ", static_cast<long long>(event.time_ms));
    return head + trace_describe(event);
}

} // namespace pandel::sim
