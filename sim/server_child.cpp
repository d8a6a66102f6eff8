// The server process of the simulator: the daemon's own code on simulated
// devices. Everything it names by path lives under the state directory,
// except the client socket, which stays where clients look for it; the
// control socket lies beside it (control_protocol.cpp).
#include "sim/server_child.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pandel::sim {

std::string control_socket_path(const std::string &client_socket) {
    return client_socket + ".sim";
}

namespace server_process {

child_state *child = nullptr;

std::int64_t sim_time() {
    return current_clock().now_ms() - child->start_ms;
}

} // namespace server_process

using namespace server_process;

int run_server_child(const options &opt, int boot, int publish_fd) {
    static child_state state;
    child = &state;
    state.opt = opt;
    state.boot = boot;
    state.publish_fd = publish_fd;
    state.frame_number = opt.frame_base;
    // The supervisor hears of every record on the report pipe.
    state.trace.subscribe([](const trace_event &e) {
        std::string bytes = trace_encode(e);
        publish(message::trace, bytes.data(), bytes.size());
    });
    state.trace.subscribe(feed_tracers);

    if (opt.virtual_clock) {
        state.clock = std::make_unique<manual_clock>();
        set_clock(state.clock.get());
    }
    state.start_ms = current_clock().now_ms();

    // The control socket is made before the simulated devices go in, so
    // that its path is taken as it stands.
    // Whoever can reach the control socket holds the keypad (and with it
    // the factory reset): owner-only whatever the umask. What else the
    // server process makes is owner-only too, unless it sets a mode itself
    // (the client socket's).
    ::umask(077);
    std::string control = control_socket_path(opt.socket);
    state.control_fd = unix_listen(8, control.c_str(), 0600);
    if (state.control_fd < 0) {
        std::fprintf(stderr, "pandel-sim: cannot listen on %s: %s\n", control.c_str(),
                     std::strerror(errno));
        return 1;
    }
    register_sock(state.control_fd, EVENT_IN, nullptr, control_accept);

    state.devs = std::make_unique<virtual_devices>(opt.state_dir);
    state.devs->keep_events = false;
    state.devs->add_display_and_gpio();
    state.devs->add_keypad();
    for (const char *p : flash_paths)
        state.devs->add_flash(p, opt.flash_size);
    state.devs->on_event = observe;
    state.wrapper = std::make_unique<sim_devices>(
        *state.devs, std::map<std::string, std::string>{{"/tmp/pandel.0", opt.socket}});
    set_devices(state.wrapper.get());

    pandel_set_observer(&traffic);
    emit_text(trace_kind::boot, "boot %d: pandel starts (%s clock)", boot,
              opt.virtual_clock ? "virtual" : "real");
    publish_state();

    char name[] = "pandel";
    char *argv[] = {name, nullptr};
    return pandel_main(1, argv);
}

} // namespace pandel::sim
