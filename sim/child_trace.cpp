// The server process's trace: every record stamped and published on the
// trace bus, which hands it to the supervisor's pipe and the recorders'
// feeds; the client traffic as records.
#include "sim/server_child.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace pandel::sim::server_process {

// A message is five bytes of head, the type and then the size with its low byte first, followed by
// the data: a size of 300 goes out as 2c 01 00 00. A write may take only part of it, so the loop
// goes on from done until all is out, and an interrupted write is repeated.
void publish(message type, const void *data, std::size_t size) {
    if (child->publish_fd < 0)
        return;
    unsigned char head[5] = {static_cast<unsigned char>(type),
                             static_cast<unsigned char>(size & 0xff),
                             static_cast<unsigned char>((size >> 8) & 0xff),
                             static_cast<unsigned char>((size >> 16) & 0xff),
                             static_cast<unsigned char>((size >> 24) & 0xff)};
    std::string all(reinterpret_cast<const char *>(head), sizeof head);
    all.append(static_cast<const char *>(data), size);
    std::size_t done = 0;
    while (done < all.size()) {
        ssize_t n = ::write(child->publish_fd, all.data() + done, all.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The supervisor has gone; nobody is left to show anything to.
            child->publish_fd = -1;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

namespace {

// 0 stands for no connection or one not in the map, so a record can be made at any time.
int client_number(const uiconn *conn) {
    auto it = child->client_numbers.find(conn);
    return it == child->client_numbers.end() ? 0 : it->second;
}

} // namespace

// Every trace record goes out stamped with the time, the boot, the frame
// shown and the connections holding the screen.
void emit(trace_event e) {
    // These stamps replace whatever the caller set; without a server, active and primary keep the
    // values they came with.
    e.time_ms = sim_time();
    e.boot = child->boot;
    e.frame = child->frame_number;
    if (pandel_ctx *server = pandel_server()) {
        e.active = client_number(server->active);
        e.primary = client_number(server->primary);
    }
    child->trace.publish(e);
}

// Text over 511 bytes is cut to fit the buffer, not refused.
void emit_text(trace_kind kind, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    trace_event e;
    e.kind = kind;
    e.text = text;
    emit(std::move(e));
}

namespace {

void on_connected(const uiconn *conn) {
    // The number is given before the record is made, since client_number() looks it up for the
    // record and again for its stamps.
    child->client_numbers[conn] = child->next_client++;
    trace_event e;
    e.kind = trace_kind::connected;
    e.client = client_number(conn);
    emit(std::move(e));
}

void on_command(const uiconn *conn, unsigned char command, const char *payload,
                std::size_t length) {
    trace_event e;
    e.kind = trace_kind::command;
    e.client = client_number(conn);
    e.code = command;
    e.payload.assign(payload, length);
    emit(std::move(e));
}

void on_packet(const uiconn *conn, const char *packet, std::size_t length) {
    trace_event e;
    e.kind = trace_kind::packet;
    e.client = client_number(conn);
    // The first byte of the five-byte head becomes the code, and what follows the head the
    // payload: a packet of 12 bytes leaves 7. A shorter packet is still recorded, without either.
    if (length >= 5) {
        e.code = static_cast<unsigned char>(packet[0]);
        e.payload.assign(packet + 5, length - 5);
    }
    emit(std::move(e));
}

void on_closed(const uiconn *conn) {
    trace_event e;
    e.kind = trace_kind::closed;
    e.client = client_number(conn);
    emit(std::move(e));
    // Erased last: any earlier, and the record would name client 0.
    child->client_numbers.erase(conn);
}

} // namespace

// The initialisers go by position, so their order must match the fields of pandel_observer.
const pandel_observer traffic = {on_connected, on_command, on_packet, on_closed};

std::string state_text() {
    const display_state &d = child->display;
    char text[160];
    std::snprintf(text, sizeof text, "on=%d dot=%d,%d,%d backlight=%d frames=%d time=%lld boot=%d",
                  d.on, d.dot[0], d.dot[1], d.dot[2], d.backlight, d.frames,
                  static_cast<long long>(sim_time()), child->boot);
    return text;
}

// Goes out through publish() directly, past the trace bus, so a change of state adds no trace
// record of its own.
void publish_state() {
    std::string s = state_text();
    publish(message::state, s.data(), s.size());
}

} // namespace pandel::sim::server_process
