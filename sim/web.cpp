// The simulator's page on 127.0.0.1: the live panel, the keypad, the
// request log, the frame as a PNG. Keys go to the server in the order the
// page sends them; the page learns of changes by long polling /api/state.
#include "sim/panel_state.h"
#include "sim/sim.h"

#include "display/snapshot.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace pandel::sim {

extern const char page_html[];

struct web_server {
    panel_state *state = nullptr;
    httplib::Server http;
    std::thread thread;
    int port = 0;
};

namespace {

std::string json_string(const std::string &text) {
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

long param(const httplib::Request &req, const char *name, long fallback) {
    if (!req.has_param(name))
        return fallback;
    const std::string v = req.get_param_value(name);
    char *end = nullptr;
    long n = std::strtol(v.c_str(), &end, 0);
    return (end && *end == '\0' && !v.empty()) ? n : fallback;
}

// The frame numbered n (0: the last one), or false.
bool find_frame(panel_state &s, long n, std::vector<std::uint8_t> &frame, std::uint64_t &number) {
    if (n <= 0) {
        if (s.frame.empty())
            return false;
        frame = s.frame;
        number = s.frame_number;
        return true;
    }
    for (const auto &[num, f] : s.history) {
        if (num == static_cast<std::uint64_t>(n)) {
            frame = f;
            number = num;
            return true;
        }
    }
    return false;
}

// The frame a request names (?n=, default the last one), copied out under
// the lock; a 404 answer when there is none.
bool requested_frame(panel_state &s, const httplib::Request &req, httplib::Response &res,
                     std::vector<std::uint8_t> &frame, std::uint64_t &number) {
    std::lock_guard<std::mutex> hold(s.lock);
    if (find_frame(s, param(req, "n", 0), frame, number))
        return true;
    res.status = 404;
    res.set_content("no such frame\n", "text/plain");
    return false;
}

std::string state_json(panel_state &s, std::uint64_t log_after) {
    std::string out = "{";
    out += "\"version\":" + std::to_string(s.version);
    out += ",\"frame\":" + std::to_string(s.frame_number);
    out += ",\"on\":" + std::to_string(s.on);
    out += ",\"dot\":[" + std::to_string(s.dot[0]) + "," + std::to_string(s.dot[1]) + "," +
           std::to_string(s.dot[2]) + "]";
    out += ",\"backlight\":" + std::to_string(s.backlight);
    out += ",\"time\":" + std::to_string(s.time_ms);
    out += ",\"boot\":" + std::to_string(s.boot);
    out += std::string(",\"clock\":") + (s.virtual_clock ? "\"virtual\"" : "\"real\"");
    out += ",\"server\":" + json_string(s.server);
    out += ",\"frames\":[";
    bool first = true;
    for (const auto &entry : s.history) {
        out += (first ? "" : ",") + std::to_string(entry.first);
        first = false;
    }
    out += "],\"log\":[";
    first = true;
    for (const auto &[id, event] : s.events) {
        if (id <= log_after)
            continue;
        out += (first ? "[" : ",[") + std::to_string(id) + "," + json_string(log_line(event)) + "]";
        first = false;
    }
    out += "]}";
    return out;
}

} // namespace

web_server *web_start(panel_state &state, control_sender control, int port, std::string &error) {
    auto server = std::make_unique<web_server>();
    server->state = &state;
    httplib::Server &http = server->http;
    // Long polls and a browser's parallel connections each hold a thread.
    http.new_task_queue = [] { return new httplib::ThreadPool(16); };

    http.Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_content(page_html, "text/html; charset=utf-8");
    });

    http.Get("/frame.png", [&state](const httplib::Request &req, httplib::Response &res) {
        long scale = param(req, "scale", 1);
        if (scale < 1 || scale > 16) {
            res.status = 400;
            res.set_content("scale is 1..16\n", "text/plain");
            return;
        }
        std::vector<std::uint8_t> frame;
        std::uint64_t number = 0;
        if (!requested_frame(state, req, res, frame, number))
            return;
        std::vector<std::uint8_t> png;
        if (frame_to_png(frame.data(), png, static_cast<int>(scale)) < 0) {
            res.status = 500;
            res.set_content("the frame could not be encoded\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Number", std::to_string(number));
        res.set_content(reinterpret_cast<const char *>(png.data()), png.size(), "image/png");
    });

    http.Get("/frame.raw", [&state](const httplib::Request &req, httplib::Response &res) {
        std::vector<std::uint8_t> frame;
        std::uint64_t number = 0;
        if (!requested_frame(state, req, res, frame, number))
            return;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Frame-Number", std::to_string(number));
        res.set_content(reinterpret_cast<const char *>(frame.data()), frame.size(),
                        "application/octet-stream");
    });

    http.Get("/api/state", [&state](const httplib::Request &req, httplib::Response &res) {
        auto since = static_cast<std::uint64_t>(std::max(param(req, "since", 0), 0L));
        auto log_after = static_cast<std::uint64_t>(std::max(param(req, "log", 0), 0L));
        long wait_ms = std::clamp(param(req, "wait", 0), 0L, 30000L);
        std::unique_lock<std::mutex> hold(state.lock);
        state.changed.wait_for(hold, std::chrono::milliseconds(wait_ms),
                               [&] { return state.version > since; });
        res.set_header("Cache-Control", "no-store");
        res.set_content(state_json(state, log_after), "application/json");
    });

    http.Post("/api/key", [control](const httplib::Request &req, httplib::Response &res) {
        long code = param(req, "code", -1);
        std::string action = req.has_param("action") ? req.get_param_value("action") : "key";
        if (code < 0 || code > 127 ||
            (action != "press" && action != "release" && action != "key")) {
            res.status = 400;
            res.set_content("code 0..127 and action press, release or key\n", "text/plain");
            return;
        }
        std::string reply = control(action + " " + std::to_string(code));
        if (reply.rfind("ok", 0) != 0) {
            res.status = 503;
            res.set_content(reply.empty() ? "the server is not running\n" : reply + "\n",
                            "text/plain");
            return;
        }
        res.set_content(reply + "\n", "text/plain");
    });

    http.Post("/api/advance", [control](const httplib::Request &req, httplib::Response &res) {
        long ms = param(req, "ms", -1);
        if (ms < 0) {
            res.status = 400;
            res.set_content("ms is a number of milliseconds\n", "text/plain");
            return;
        }
        std::string reply = control("advance " + std::to_string(ms));
        res.status = reply.rfind("ok", 0) == 0 ? 200 : 409;
        res.set_content(reply + "\n", "text/plain");
    });

    http.Post("/api/restart", [&state](const httplib::Request &, httplib::Response &res) {
        std::lock_guard<std::mutex> hold(state.lock);
        state.restart_requested = true;
        bump(state);
        res.set_content("restarting\n", "text/plain");
    });

    if (port == 0) {
        server->port = http.bind_to_any_port("127.0.0.1");
    } else {
        server->port = http.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (server->port <= 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) +
                " (in use? choose another with --port, or --port 0 for any free one)";
        return nullptr;
    }
    web_server *raw = server.release();
    raw->thread = std::thread([raw] { raw->http.listen_after_bind(); });
    return raw;
}

int web_port(web_server *server) {
    return server ? server->port : -1;
}

void web_stop(web_server *server) {
    if (!server)
        return;
    {
        std::lock_guard<std::mutex> hold(server->state->lock);
        ++server->state->version;
        server->state->changed.notify_all();
    }
    server->http.stop();
    if (server->thread.joinable())
        server->thread.join();
    delete server;
}

} // namespace pandel::sim
