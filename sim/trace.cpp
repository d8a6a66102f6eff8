#include "sim/trace.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace pandel::sim {

namespace {

// Fixed part of an encoded record: kind, time, boot, frame, client, active,
// primary, code, value, payload length.
constexpr std::size_t fixed_size = 1 + 8 + 4 + 8 + 4 + 4 + 4 + 1 + 8 + 4;

void put(std::string &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get(const std::string &in, std::size_t &at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += static_cast<std::size_t>(bytes);
    return value;
}

const char *kind_name(trace_kind kind) {
    switch (kind) {
    case trace_kind::boot:
        return "boot";
    case trace_kind::connected:
        return "connected";
    case trace_kind::command:
        return "command";
    case trace_kind::packet:
        return "packet";
    case trace_kind::closed:
        return "closed";
    case trace_kind::key:
        return "key";
    case trace_kind::clock:
        return "clock";
    case trace_kind::device:
        return "device";
    case trace_kind::frame:
        return "frame";
    case trace_kind::note:
        return "note";
    }
    return "note";
}

bool known_kind(char c) {
    return std::string_view("bocpxktdfn").find(c) != std::string_view::npos;
}

std::string code_text(unsigned char code) {
    char text[16];
    if (code >= 0x20 && code < 0x7f && code != '\'' && code != '\\')
        std::snprintf(text, sizeof text, "'%c'", code);
    else
        std::snprintf(text, sizeof text, "0x%02x", code);
    return text;
}

} // namespace

std::string json_quote(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string escape_bytes(const std::string &bytes) {
    std::string out;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

std::string trace_describe(const trace_event &e) {
    char head[96];
    switch (e.kind) {
    case trace_kind::connected:
    case trace_kind::closed:
        std::snprintf(head, sizeof head, "client %d %s (active %d, primary %d)", e.client,
                      e.kind == trace_kind::connected ? "connected" : "closed", e.active,
                      e.primary);
        return head;
    case trace_kind::command:
    case trace_kind::packet:
        std::snprintf(head, sizeof head, "client %d %s %s %04zu%s ", e.client,
                      e.kind == trace_kind::command ? "command" : "packet",
                      code_text(e.code).c_str(), e.payload.size(),
                      e.client == e.active
                          ? (e.client == e.primary ? " [active, primary]" : " [active]")
                      : e.client == e.primary ? " [primary]"
                                              : "");
        return head + ("\"" + escape_bytes(e.payload) + "\"");
    case trace_kind::key:
        std::snprintf(head, sizeof head, "kbd 0x%02x (%s of key %u)", e.code,
                      e.code & 0x80 ? "release" : "press", e.code & 0x7fu);
        return head;
    case trace_kind::clock:
        std::snprintf(head, sizeof head, "clock: advance %lld ms", static_cast<long long>(e.value));
        return head;
    case trace_kind::frame:
        std::snprintf(head, sizeof head, "glcd frame %llu written",
                      static_cast<unsigned long long>(e.frame));
        return head;
    case trace_kind::boot:
    case trace_kind::device:
    case trace_kind::note:
        break;
    }
    return e.text;
}

std::string trace_json(const trace_event &e, std::uint64_t id) {
    std::string out = "{\"id\":" + std::to_string(id);
    out += ",\"kind\":\"" + std::string(kind_name(e.kind)) + "\"";
    out += ",\"time\":" + std::to_string(e.time_ms);
    out += ",\"boot\":" + std::to_string(e.boot);
    out += ",\"frame\":" + std::to_string(e.frame);
    out += ",\"client\":" + std::to_string(e.client);
    out += ",\"active\":" + std::to_string(e.active);
    out += ",\"primary\":" + std::to_string(e.primary);
    out += ",\"code\":" + std::to_string(e.code);
    out += ",\"value\":" + std::to_string(e.value);
    out += ",\"payload\":" + json_quote(escape_bytes(e.payload));
    out += ",\"line\":" + json_quote(trace_describe(e));
    return out + "}";
}

std::string trace_encode(const trace_event &e) {
    std::string out;
    out.reserve(fixed_size + e.payload.size() + e.text.size());
    out += static_cast<char>(e.kind);
    put(out, static_cast<std::uint64_t>(e.time_ms), 8);
    put(out, static_cast<std::uint32_t>(e.boot), 4);
    put(out, e.frame, 8);
    put(out, static_cast<std::uint32_t>(e.client), 4);
    put(out, static_cast<std::uint32_t>(e.active), 4);
    put(out, static_cast<std::uint32_t>(e.primary), 4);
    put(out, e.code, 1);
    put(out, static_cast<std::uint64_t>(e.value), 8);
    put(out, e.payload.size(), 4);
    out += e.payload;
    out += e.text;
    return out;
}

bool trace_decode(const std::string &in, trace_event &e) {
    if (in.size() < fixed_size || !known_kind(in[0]))
        return false;
    std::size_t at = 1;
    e.kind = static_cast<trace_kind>(in[0]);
    e.time_ms = static_cast<std::int64_t>(get(in, at, 8));
    e.boot = static_cast<std::int32_t>(get(in, at, 4));
    e.frame = get(in, at, 8);
    e.client = static_cast<std::int32_t>(get(in, at, 4));
    e.active = static_cast<std::int32_t>(get(in, at, 4));
    e.primary = static_cast<std::int32_t>(get(in, at, 4));
    e.code = static_cast<unsigned char>(get(in, at, 1));
    e.value = static_cast<std::int64_t>(get(in, at, 8));
    std::uint64_t payload = get(in, at, 4);
    if (payload > in.size() - at)
        return false;
    e.payload = in.substr(at, static_cast<std::size_t>(payload));
    e.text = in.substr(at + static_cast<std::size_t>(payload));
    return true;
}

int trace_bus::subscribe(subscriber callback) {
    std::lock_guard<std::mutex> hold(lock_);
    subscribers_.emplace_back(next_id_, std::move(callback));
    return next_id_++;
}

void trace_bus::unsubscribe(int id) {
    std::lock_guard<std::mutex> hold(lock_);
    subscribers_.erase(std::remove_if(subscribers_.begin(), subscribers_.end(),
                                      [id](const auto &s) { return s.first == id; }),
                       subscribers_.end());
}

void trace_bus::publish(const trace_event &event) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &s : subscribers_)
        s.second(event);
}

} // namespace pandel::sim
