#include "fuzz/server_harness.h"

#include "display/nb_window.h"
#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/core_state.h"
#include "server/keymap.h"
#include "server/pandel.h"
#include "system/registry.h"
#include "system/settings.h"
#include "tests/support/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pandel::fuzz {

namespace {

constexpr int pump_passes = 2000;
constexpr std::size_t registry_region = 40960;
constexpr const char *settings_text = "LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"100\"\n"
                                      "UPTIME_COUNTER=\"1234\"\nBOOT_CYCLE_COUNTER=\"56\"\n";

// Set when a factory reset has rewritten the settings record, which the
// next input must find as it was.
bool devices_dirty = true;
int reset_opens = 0;

void prepare_devices() {
    static bool once = false;
    fuzz_world &w = world();
    if (!once) {
        once = true;
        install_pictures();
        // Small partitions: a reset erases each with a few writes.
        w.devs->add_flash("/dev/fla5", 3 * 4096);
        w.devs->add_flash("/dev/fla6", 4096);
        w.devs->add_flash("/dev/fla7", 4096);
        w.devs->on_event = [](const device_event &ev) {
            if (ev.kind == device_event::OPEN && ev.path == "/dev/fla5")
                ++reset_opens;
        };
    }
    if (devices_dirty) {
        write_file("/dev/syscfg", std::string(registry_region, '\0'));
        writeregistry("/dev/syscfg", "syscfg", settings_text,
                      static_cast<int>(std::strlen(settings_text)), 0);
        devices_dirty = false;
    }
}

// The whole seconds of the clock the key-3 hold is measured on.
long long seconds_now() {
    timeval tv{};
    platform_monotonic_time(&tv);
    return static_cast<long long>(tv.tv_sec);
}

// One packet at the front of bytes: its length, 0 while incomplete.
std::size_t check_packet(const std::string &bytes) {
    if (bytes.size() < 5)
        return 0;
    const char type = bytes[0];
    if (type != 'K' && type != 'I' && type != 'C')
        broken("a packet of an unknown type");
    std::size_t n = 0;
    for (int i = 1; i <= 4; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9')
            broken("a packet length that is not four digits");
        n = n * 10 + static_cast<std::size_t>(bytes[i] - '0');
    }
    if (n > 4089)
        broken("a packet payload over 4089 bytes");
    if (bytes.size() < 5 + n)
        return 0;
    const std::string payload = bytes.substr(5, n);
    if (type == 'K' && n != 1)
        broken("a key packet without exactly one character");
    if (type == 'C' && (n == 0 || payload.find_first_not_of("0123456789") != std::string::npos))
        broken("a choice packet that is not a number");
    // The input buffer holds 188 bytes with the terminator.
    if (type == 'I' && (n == 0 || n > 187 || payload.find('\0') != std::string::npos))
        broken("an input packet that does not fit the input buffer");
    return 5 + n;
}

} // namespace

server_harness::server_harness() {
    prepare_devices();
    core_reset();
    reset_opens = 0;
    world().clock.set(0);
    world().clock.set_time_of_day(1700000000);
    baseline_descriptors_ = open_descriptors();
    if (pandel_init() != 0)
        broken("pandel_init failed on working devices");
}

server_harness::~server_harness() {
    for (auto &c : clients_)
        ::close(c->fd);
    clients_.clear();
    for (auto &c : listeners_)
        ::close(c->fd);
    listeners_.clear();
    pump();
    pandel_ctx *ctx = pandel_server();
    if (ctx->active != nullptr || ctx->primary != nullptr)
        broken("connections remain after every client has gone");
    // The display goes with the server, so that every input starts from the
    // same descriptors.
    core_reset();
    if (open_descriptors() != baseline_descriptors_)
        broken("the server left descriptors open");
    if (resets_ > 0)
        devices_dirty = true;
}

harness_client *server_harness::connect() {
    if (clients_.size() >= max_clients)
        return nullptr;
    int fd = testing::connect_unix(world().devs->resolve_path("/tmp/pandel.0"));
    if (fd < 0)
        broken("cannot connect to the server");
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto c = std::make_unique<harness_client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
    pump();
    return clients_.back().get();
}

harness_client *server_harness::client(std::uint8_t selector) {
    if (clients_.empty())
        return nullptr;
    return clients_[selector % clients_.size()].get();
}

void server_harness::close(harness_client *c) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->get() == c) {
            ::close(c->fd);
            clients_.erase(it);
            break;
        }
    }
    pump();
}

void server_harness::shutdown_write(harness_client *c) {
    // The server takes the end of the stream for the client's close once it
    // reads it: from now on the client only listens, and leaves the
    // server's list when its packets have gone out.
    ::shutdown(c->fd, SHUT_WR);
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (it->get() == c) {
            listeners_.push_back(std::move(*it));
            clients_.erase(it);
            break;
        }
    }
}

void server_harness::send(harness_client *c, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
}

void server_harness::drain(harness_client *c) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        c->pending.append(buf, static_cast<std::size_t>(n));
    }
    while (std::size_t n = check_packet(c->pending)) {
        c->pending.erase(0, n);
        ++c->packets;
    }
}

void server_harness::drain_all() {
    for (auto &c : clients_)
        drain(c.get());
}

void server_harness::pump() {
    int passes = 0;
    while (passes < pump_passes && app_run_once(0) > 0)
        ++passes;
    check_connections();
}

void server_harness::check_connections() {
    pandel_ctx *ctx = pandel_server();
    std::size_t listed = 0;
    bool primary_listed = ctx->primary == nullptr;
    for (uiconn *p = ctx->active; p != nullptr; p = p->next) {
        if (++listed > max_clients + 1)
            broken("the connection list is longer than the clients (or a cycle)");
        if (p == ctx->primary)
            primary_listed = true;
        if (p->client_fd < 0)
            broken("a closed connection is still listed");
        // Keys store at most 60 characters, 'm' up to the buffer's 187.
        if (p->input_len >= INPUT_SIZE)
            broken("an input longer than its buffer");
    }
    if (!primary_listed)
        broken("primary is not a listed connection");
    // Every connected client is listed, and nothing else but clients that
    // have shut down their sending side: one of those stays listed while
    // packets wait for it, since the server reads nothing (not even the end
    // of its stream) from a connection until its queue has drained.
    if (listed < clients_.size() || listed > clients_.size() + listeners_.size())
        broken("the connection list does not match the connected clients");
}

void server_harness::press(std::uint8_t raw) {
    pump();
    const bool mapped = pandel_server()->active != nullptr;
    const long long now = seconds_now();
    const int opens_before = reset_opens;
    if (::write(world().devs->keypad_feed_fd(), &raw, 1) != 1)
        broken("keypad pipe write failed");
    pump();

    bool expect_reset = false;
    if ((raw & 0x7F) == 3) {
        if (!mapped) {
            // The map never saw this event, so no hold is known any more.
            key3_press_seen_ = false;
        } else if (raw == 3) {
            key3_press_seen_ = true;
            key3_press_second_ = now;
        } else {
            expect_reset = key3_press_seen_ && now - key3_press_second_ > 10;
            key3_press_seen_ = false;
        }
    }
    const bool did_reset = reset_opens > opens_before;
    if (did_reset && !expect_reset)
        broken("a factory reset without a seen key-3 hold of more than 10 s");
    if (expect_reset && !did_reset)
        broken("a key-3 hold of more than 10 s did not start the factory reset");
    if (did_reset)
        ++resets_;
}

void server_harness::advance(std::int64_t ms) {
    app_advance_clock(ms);
    pump();
}

} // namespace pandel::fuzz
