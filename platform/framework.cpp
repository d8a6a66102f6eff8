#include "platform/framework.h"

#include "platform/clock.h"
#include "platform/device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace pandel {

namespace {

struct watch {
    int fd;
    int mask;
    void *arg;
    sock_callback callback;
    // A descriptor number can be closed and reused by a new connection
    // within one pass; the serial tells the new watch from the old one.
    std::uint64_t serial;
    // A descriptor that epoll refuses is reported as poll reports it:
    // always ready (a regular file, a device without polling), or, not
    // being open, always in error.
    enum { in_set, always_ready, not_open } kind;
};

struct timer_record {
    int period_ms;
    void *arg;
    timer_callback callback;
    bool running;
    int mode;
    std::int64_t due;
    std::uint64_t start_order;
};

struct framework_state {
    // Every watch at its descriptor's number (serial 0: none there):
    // registering, unregistering and the re-check before a callback cost
    // the same with one client or a thousand. Descriptor numbers are small,
    // the lowest free one each time.
    std::vector<watch> watches;
    std::size_t watch_count = 0;
    // The descriptors of the watches that epoll refused, reported on every
    // pass without asking the kernel; usually none.
    std::vector<int> unpolled;
    std::vector<std::unique_ptr<timer_record>> timers;
    std::uint64_t next_serial = 1;
    std::uint64_t next_start_order = 1;
    bool stop_requested = false;
    bool dispatching = false;
    std::int64_t deferred_advance = 0;
    std::string name;
    // The watched descriptors as an epoll set: a pass costs what is ready,
    // not what is watched.
    int epoll_fd = -1;
    std::vector<epoll_event> events;
    struct ready_watch {
        std::uint64_t serial;
        int fd;
        std::uint32_t revents;
        bool operator<(const ready_watch &o) const { return serial < o.serial; }
    };
    std::vector<ready_watch> ready;
    // The descriptor whose callback is running, -1 outside socket callbacks.
    int running_fd = -1;
    // Watches that a socket callback switched to output on behalf of another
    // descriptor (a key read on the keypad, its packet for a client), with
    // the serial they had then: tried as soon as that callback returns, so
    // that the reply does not wait for the callbacks of every other ready
    // descriptor and for another pass. A connection that queues an answer
    // to its own request still has it leave after the pass, once everything
    // that arrived with the request has been carried out.
    std::vector<std::pair<int, std::uint64_t>> fresh_output;
};

framework_state state;

// No descriptor number of a process reaches this (the kernel's own limit
// on open files is far lower); a larger one is refused rather than given a
// table that large.
constexpr int max_watched_fd = 1 << 20;

std::uint32_t epoll_bits(int mask) {
    std::uint32_t e = 0;
    if (mask & EVENT_IN)
        e |= EPOLLIN;
    if (mask & EVENT_OUT)
        e |= EPOLLOUT;
    return e;
}

// What epoll hands back for a watch: its descriptor in the low half, the
// low half of its serial in the high half. A descriptor closed and reused
// within one pass has a new serial, so its stale event is told apart.
std::uint64_t epoll_tag(const watch &w) {
    return (w.serial & 0xFFFFFFFFu) << 32 | static_cast<std::uint32_t>(w.fd);
}

// Adds or changes fd in the epoll set; false when epoll cannot watch it.
bool epoll_watch(const watch &w, bool is_new) {
    if (state.epoll_fd < 0)
        state.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = epoll_bits(w.mask);
    ev.data.u64 = epoll_tag(w);
    if (epoll_ctl(state.epoll_fd, is_new ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, w.fd, &ev) == 0)
        return true;
    // A descriptor closed and reused under the same number, or one that
    // left the set when it was closed: added anew.
    if (!is_new && errno == ENOENT && epoll_ctl(state.epoll_fd, EPOLL_CTL_ADD, w.fd, &ev) == 0)
        return true;
    if (is_new && errno == EEXIST && epoll_ctl(state.epoll_fd, EPOLL_CTL_MOD, w.fd, &ev) == 0)
        return true;
    return false;
}

watch *find_watch(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= state.watches.size())
        return nullptr;
    watch &w = state.watches[static_cast<std::size_t>(fd)];
    return w.serial != 0 ? &w : nullptr;
}

// The watch of fd, if it is still the one with this serial.
watch *watch_with_serial(int fd, std::uint64_t serial) {
    watch *w = find_watch(fd);
    return w != nullptr && w->serial == serial ? w : nullptr;
}

void run_socket_callback(const watch &w, int bits) {
    sock_callback cb = w.callback;
    void *arg = w.arg;
    state.dispatching = true;
    state.running_fd = w.fd;
    cb(arg, bits);
    state.running_fd = -1;
    state.dispatching = false;
}

// The watches switched to output by the callback that has just returned,
// each asked once whether it can write now.
void try_fresh_output() {
    for (std::size_t i = 0; i < state.fresh_output.size(); ++i) {
        const auto [fd, serial] = state.fresh_output[i];
        const watch *w = watch_with_serial(fd, serial);
        if (w == nullptr || !(w->mask & EVENT_OUT))
            continue;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))
            run_socket_callback(*w, EVENT_OUT);
    }
    state.fresh_output.clear();
}

timer_record *timer_of(timer_handle handle) {
    if (handle == 0 || handle > state.timers.size())
        return nullptr;
    return state.timers[handle - 1].get();
}

// The running timer that is due first (then started first), if it is due
// by `limit`.
timer_record *next_due(std::int64_t limit) {
    timer_record *best = nullptr;
    for (auto &t : state.timers) {
        if (!t->running || t->due > limit)
            continue;
        if (!best || t->due < best->due ||
            (t->due == best->due && t->start_order < best->start_order))
            best = t.get();
    }
    return best;
}

void fire(timer_record *t) {
    if (t->mode == 2) {
        t->due += std::max(t->period_ms, 1);
    } else {
        t->running = false;
    }
    state.dispatching = true;
    t->callback(t->arg);
    state.dispatching = false;
}

int fire_due_timers() {
    int fired = 0;
    // A bounded pass: a periodic timer cannot keep one pass going for ever.
    for (int guard = 0; guard < 1000; ++guard) {
        timer_record *t = next_due(current_clock().now_ms());
        if (!t)
            break;
        fire(t);
        ++fired;
    }
    return fired;
}

void advance_manual(std::int64_t ms) {
    auto *manual = dynamic_cast<manual_clock *>(&current_clock());
    if (!manual)
        return;
    std::int64_t target = manual->now + std::max<std::int64_t>(ms, 0);
    for (;;) {
        timer_record *t = next_due(target);
        if (!t)
            break;
        manual->set(std::max(manual->now, t->due));
        fire(t);
    }
    manual->set(target);
}

void apply_deferred_advance() {
    while (state.deferred_advance > 0) {
        std::int64_t ms = state.deferred_advance;
        state.deferred_advance = 0;
        advance_manual(ms);
    }
}

int poll_timeout(int max_wait_ms) {
    if (current_clock().is_manual())
        return max_wait_ms;
    int wait = -1;
    if (timer_record *t = next_due(INT64_MAX)) {
        std::int64_t left = t->due - current_clock().now_ms();
        wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
    }
    if (max_wait_ms >= 0 && (wait < 0 || max_wait_ms < wait))
        wait = max_wait_ms;
    // Held-back log lines are written once due, with or without events.
    if (std::int64_t due_at = log_stream_due_at(); due_at >= 0) {
        // The last pass has just read the clock for its timers.
        std::int64_t left = std::max<std::int64_t>(due_at - current_clock().recent_ms(), 0);
        if (wait < 0 || left < wait)
            wait = static_cast<int>(left);
    }
    return wait;
}

} // namespace

int app_init(int /*argc*/, char ** /*argv*/, void * /*reserved*/, const char *name) {
    state.name = name ? name : "";
    return 0;
}

const char *app_name() {
    return state.name.c_str();
}

void app_stop() {
    state.stop_requested = true;
}

void framework_reset() {
    std::string name = state.name;
    if (state.epoll_fd >= 0)
        close(state.epoll_fd);
    state = framework_state{};
    state.name = name;
    log_stream_reset();
}

int app_run() {
    state.stop_requested = false;
    while (!state.stop_requested)
        app_run_once(-1);
    return 0;
}

namespace {

// Watches the epoll set cannot hold: those always ready as their mask says,
// those it refused as invalid.
void collect_unpolled(std::vector<framework_state::ready_watch> &ready) {
    for (int fd : state.unpolled) {
        const watch &w = *find_watch(fd);
        if (w.kind == watch::always_ready) {
            std::uint32_t bits = 0;
            if (w.mask & EVENT_IN)
                bits |= POLLIN;
            if (w.mask & EVENT_OUT)
                bits |= POLLOUT;
            if (bits != 0)
                ready.push_back({w.serial, fd, bits});
        } else {
            ready.push_back({w.serial, fd, POLLNVAL});
        }
    }
}

// Waits up to timeout ms for the epoll set and adds what it reports.
void wait_for_events(std::vector<framework_state::ready_watch> &ready, int timeout) {
    if (state.epoll_fd >= 0) {
        state.events.resize(std::max<std::size_t>(state.watch_count, 1));
        int n = epoll_wait(state.epoll_fd, state.events.data(),
                           static_cast<int>(state.events.size()), timeout);
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed on some targets: copy its fields out
            // rather than bind references to them.
            const epoll_event &ev = state.events[static_cast<std::size_t>(i)];
            const std::uint64_t tag = ev.data.u64;
            const std::uint32_t revents = ev.events;
            const auto fd = static_cast<int>(tag & 0xFFFFFFFFu);
            const watch *w = find_watch(fd);
            if (w != nullptr && (w->serial & 0xFFFFFFFFu) == tag >> 32)
                ready.push_back({w->serial, fd, revents});
        }
    } else if (ready.empty()) {
        // Nothing watched: the pass only waits for the next timer.
        poll(nullptr, 0, timeout);
    }
}

// Runs the callback of each ready watch still there; returns how many ran.
int dispatch_ready(std::vector<framework_state::ready_watch> &ready) {
    // In the order of registration, as poll reports them.
    std::sort(ready.begin(), ready.end());
    int ran = 0;
    for (const auto &r : ready) {
        // Re-check: an earlier callback of this pass may have removed or
        // replaced this watch.
        const watch *w = watch_with_serial(r.fd, r.serial);
        if (w == nullptr)
            continue;
        int bits = static_cast<int>(r.revents & (POLLIN | POLLOUT | POLLERR));
        if (r.revents & POLLHUP)
            bits |= (w->mask & EVENT_IN) ? EVENT_IN : EVENT_ERR;
        if (r.revents & POLLNVAL)
            bits |= EVENT_ERR;
        bits &= w->mask | EVENT_ERR;
        if (bits == 0)
            continue;
        run_socket_callback(*w, bits);
        ++ran;
        apply_deferred_advance();
        try_fresh_output();
    }
    return ran;
}

} // namespace

int app_run_once(int max_wait_ms) {
    auto &ready = state.ready;
    ready.clear();
    collect_unpolled(ready);
    wait_for_events(ready, ready.empty() ? poll_timeout(max_wait_ms) : 0);
    int ran = dispatch_ready(ready);
    ran += fire_due_timers();
    apply_deferred_advance();
    log_stream_flush();
    return ran;
}

void app_advance_clock(std::int64_t ms) {
    if (state.dispatching) {
        // No framework call invokes a callback from inside one: the loop
        // moves the clock on once the running callback has returned.
        state.deferred_advance += ms;
        return;
    }
    advance_manual(ms);
}

int register_sock(int fd, int mask, void *arg, sock_callback callback) {
    if (fd < 0 || !callback)
        return -1;
    if (watch *w = find_watch(fd)) {
        if (state.running_fd >= 0 && state.running_fd != fd && w->kind == watch::in_set &&
            (mask & EVENT_OUT) && !(w->mask & EVENT_OUT))
            state.fresh_output.emplace_back(fd, w->serial);
        w->mask = mask;
        w->arg = arg;
        w->callback = callback;
        // Also with the same mask: the number may name another file now.
        if (w->kind == watch::in_set)
            epoll_watch(*w, false);
        return 0;
    }
    if (fd >= max_watched_fd)
        return -1;
    if (static_cast<std::size_t>(fd) >= state.watches.size())
        state.watches.resize(static_cast<std::size_t>(fd) + 1,
                             watch{-1, 0, nullptr, nullptr, 0, watch::not_open});
    watch &w = state.watches[static_cast<std::size_t>(fd)];
    w = {fd, mask, arg, callback, state.next_serial++, watch::in_set};
    ++state.watch_count;
    if (!epoll_watch(w, true)) {
        w.kind = errno == EBADF ? watch::not_open : watch::always_ready;
        state.unpolled.push_back(fd);
    }
    return 0;
}

int unregister_sock(int fd, void * /*arg*/, sock_callback /*callback*/) {
    watch *w = find_watch(fd);
    if (w == nullptr)
        return -1;
    if (w->kind == watch::in_set) {
        if (state.epoll_fd >= 0)
            epoll_ctl(state.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    } else {
        state.unpolled.erase(std::find(state.unpolled.begin(), state.unpolled.end(), fd));
    }
    w->serial = 0;
    --state.watch_count;
    return 0;
}

timer_handle create_timer(int period_ms, void *arg, timer_callback callback) {
    if (!callback || period_ms < 0)
        return 0;
    auto *t = new (std::nothrow) timer_record{period_ms, arg, callback, false, 1, 0, 0};
    if (!t)
        return 0;
    state.timers.emplace_back(t);
    return state.timers.size();
}

int start_timer(timer_handle handle, int mode) {
    timer_record *t = timer_of(handle);
    if (!t)
        return -1;
    t->mode = mode == 2 ? 2 : 1;
    t->running = true;
    t->due = current_clock().now_ms() + t->period_ms;
    t->start_order = state.next_start_order++;
    return 0;
}

int stop_timer(timer_handle handle) {
    timer_record *t = timer_of(handle);
    if (!t)
        return -1;
    t->running = false;
    return 0;
}

bool timer_running(timer_handle handle) {
    timer_record *t = timer_of(handle);
    return t && t->running;
}

std::int64_t timer_remaining_ms(timer_handle handle) {
    timer_record *t = timer_of(handle);
    if (!t || !t->running)
        return -1;
    return std::max<std::int64_t>(t->due - current_clock().now_ms(), 0);
}

int unix_listen(int backlog, const char *path, int mode) {
    std::string real = dev_path(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (real.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(addr.sun_path, real.c_str(), real.size() + 1);

    // A socket file left by an earlier run is removed, unless a server
    // still answers on it. Anything else at the path (a regular file, a
    // directory, a symbolic link) is left alone and the bind fails.
    struct stat st {};
    if (lstat(real.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool alive =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (alive) {
            errno = EADDRINUSE;
            return -1;
        }
        unlink(real.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The mode is set before listen, so no client ever connects to a socket
    // file whose mode came from the umask.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        (mode >= 0 && chmod(real.c_str(), static_cast<mode_t>(mode)) < 0) ||
        listen(fd, backlog < 0 ? SOMAXCONN : backlog) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int sock_accept(int listen_fd) {
    // Room for any Unix socket address; only the descriptor is used.
    alignas(sockaddr_un) unsigned char peer[112];
    socklen_t len = sizeof peer;
    return accept4(listen_fd, reinterpret_cast<sockaddr *>(peer), &len,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

long sock_write(int fd, const void *buf, unsigned long count) {
    ssize_t n = send(fd, buf, count, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, buf, count);
    return n;
}

long sock_read(int fd, void *buf, unsigned long count) {
    return read(fd, buf, count);
}

int sock_peer_pid(int fd) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0 || len != sizeof peer)
        return -1;
    return static_cast<int>(peer.pid);
}

struct dataqueue_node {
    void *item;
    dataqueue_node *next;
};

int dataqueue_add(dataqueue *q, void *item) {
    auto *node = new (std::nothrow) dataqueue_node{item, nullptr};
    if (!node)
        return -1;
    if (q->tail)
        q->tail->next = node;
    else
        q->head = node;
    q->tail = node;
    return 0;
}

void *dataqueue_getnext(dataqueue *q) {
    dataqueue_node *node = q->head;
    if (!node)
        return nullptr;
    q->head = node->next;
    if (!q->head)
        q->tail = nullptr;
    void *item = node->item;
    delete node;
    return item;
}

int dataqueue_is_empty(const dataqueue *q) {
    return q->head == nullptr;
}

void dataqueue_empty(dataqueue *q) {
    while (q->head)
        dataqueue_getnext(q);
}

} // namespace pandel
