// The supervisor: the part of the simulator that stands for the rest of the
// device. It keeps the state directory, plays the service controller on the
// named pipe "/tmp/svcctl" (a "start reboot" restarts the server in a fresh
// process on the same state), and serves the page from what the server
// process reports.
#include "sim/panel_state.h"
#include "sim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace pandel::sim {

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_stop_signal(int) {
    stop_signal = 1;
}

int connect_unix(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_exactly(int fd, void *data, std::size_t size) {
    auto *p = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long field(const std::string &text, const char *key) {
    std::string k = std::string(key) + "=";
    auto pos = text.find(k);
    return pos == std::string::npos ? 0 : std::strtol(text.c_str() + pos + k.size(), nullptr, 10);
}

struct supervisor {
    options opt;
    std::string self_exe;
    panel_state state;

    pid_t child = -1;
    int publish_read = -1;
    std::thread reader;

    // The pipe's reading end, and the one to take over from it once the
    // pipe has been made again (the state directory removed under a run);
    // only the service controller's thread closes the first.
    std::atomic<int> svcctl_fd{-1};
    std::atomic<int> svcctl_next{-1};
    std::thread svcctl_thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> reboot_requested{false};
};

// The reports of one server process, until it ends.
void read_reports(supervisor *s, int fd) {
    for (;;) {
        unsigned char head[5];
        if (!read_exactly(fd, head, sizeof head))
            return;
        std::size_t size =
            head[1] | head[2] << 8 | head[3] << 16 | static_cast<std::size_t>(head[4]) << 24;
        if (size > 16 * frame_size)
            return; // not a report: the stream is out of step
        std::string payload(size, '\0');
        if (size && !read_exactly(fd, payload.data(), size))
            return;
        panel_state &st = s->state;
        trace_event event;
        bool traced = false;
        {
            std::lock_guard<std::mutex> hold(st.lock);
            switch (static_cast<message>(head[0])) {
            case message::frame:
                if (size == frame_size) {
                    st.frame.assign(payload.begin(), payload.end());
                    ++st.frame_number;
                    st.history.emplace_back(st.frame_number, st.frame);
                    while (st.history.size() > frame_history)
                        st.history.pop_front();
                }
                break;
            case message::trace:
                if (trace_decode(payload, event)) {
                    add_event(st, event);
                    traced = true;
                }
                break;
            case message::state: {
                st.on = static_cast<int>(field(payload, "on"));
                auto dot = payload.find("dot=");
                if (dot != std::string::npos)
                    std::sscanf(payload.c_str() + dot, "dot=%d,%d,%d", &st.dot[0], &st.dot[1],
                                &st.dot[2]);
                st.backlight = static_cast<int>(field(payload, "backlight"));
                st.time_ms = field(payload, "time");
                if (st.server == "starting")
                    st.server = "running";
                break;
            }
            }
            bump(st);
        }
        if (traced)
            st.trace.publish(event);
    }
}

// The service controller: the device's keeps "/tmp/svcctl" open for good,
// so the server's non-blocking open for writing always finds a reader.
void serve_svcctl(supervisor *s) {
    std::string buffer;
    while (!s->stopping) {
        int next = s->svcctl_next.exchange(-1);
        if (next >= 0) {
            ::close(s->svcctl_fd.exchange(next));
            buffer.clear();
        }
        pollfd p{s->svcctl_fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char buf[256];
        ssize_t n = ::read(s->svcctl_fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        buffer.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            auto at = buffer.find("start reboot");
            if (at == std::string::npos)
                break;
            buffer.erase(0, at + 12);
            add_note(s->state, "svcctl: \"start reboot\" received: restarting pandel");
            s->reboot_requested = true;
        }
        if (buffer.size() > 1024) {
            add_note(s->state, "svcctl: unknown command text dropped");
            buffer.clear();
        }
    }
}

// Before a later boot: the state directory as the first start left it,
// whatever has been removed from it since, and the service controller
// reading the named pipe that is there now.
void restore_for_boot(supervisor *s) {
    std::string error;
    if (restore_state(s->opt, error) < 0) {
        std::fprintf(stderr, "pandel-sim: %s\n", error.c_str());
        add_note(s->state, "pandel-sim: " + error);
        return;
    }
    const std::string svcctl = s->opt.state_dir + "/tmp/svcctl";
    struct stat at_path {
    }, reading{};
    if (::stat(svcctl.c_str(), &at_path) != 0 || ::fstat(s->svcctl_fd, &reading) != 0 ||
        (at_path.st_dev == reading.st_dev && at_path.st_ino == reading.st_ino))
        return;
    int fd = ::open(svcctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return;
    int unused = s->svcctl_next.exchange(fd);
    if (unused >= 0)
        ::close(unused);
}

bool start_child(supervisor *s) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "pandel-sim: pipe: %s\n", std::strerror(errno));
        return false;
    }
    int boot;
    std::uint64_t frames;
    {
        std::lock_guard<std::mutex> hold(s->state.lock);
        boot = ++s->state.boot;
        frames = s->state.frame_number;
        s->state.server = "starting";
        bump(s->state);
    }
    std::vector<std::string> args = {s->self_exe,    "--child",
                                     "--state",      s->opt.state_dir,
                                     "--socket",     s->opt.socket,
                                     "--boot",       std::to_string(boot),
                                     "--flash-size", std::to_string(s->opt.flash_size),
                                     "--frame-base", std::to_string(frames)};
    if (s->opt.virtual_clock)
        args.push_back("--virtual-clock");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log_path = s->opt.state_dir + "/pandel.log";
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "pandel-sim: fork: %s\n", std::strerror(errno));
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        // Ctrl-C on the terminal is for the supervisor, which stops the
        // server itself; the server must not die first and look crashed.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        dup2(p[1], 3);
        if (!s->opt.verbose) {
            int log = ::open(log_path.c_str(),
                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
        }
        // Nothing of the supervisor (the page's sockets, the pipe's other
        // end) leaks into the server.
        for (int fd = 4; fd < 1024; ++fd)
            ::close(fd);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(p[1]);
    s->child = pid;
    s->publish_read = p[0];
    s->reader = std::thread(read_reports, s, p[0]);
    return true;
}

void stop_child(supervisor *s) {
    if (s->child > 0) {
        ::kill(s->child, SIGTERM);
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(s->child, &status, WNOHANG) == s->child) {
                s->child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (s->child > 0) {
            ::kill(s->child, SIGKILL);
            waitpid(s->child, &status, 0);
            s->child = -1;
        }
    }
    if (s->reader.joinable())
        s->reader.join();
    if (s->publish_read >= 0)
        ::close(s->publish_read);
    s->publish_read = -1;
}

std::string describe_exit(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

bool socket_answers(const std::string &path) {
    int fd = connect_unix(path);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void remove_socket(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        unlink(path.c_str());
}

} // namespace

int run_supervisor(const options &opt, const std::string &self_exe) {
    auto s = std::make_unique<supervisor>();
    s->opt = opt;
    s->self_exe = self_exe;
    s->state.virtual_clock = opt.virtual_clock;
    s->state.recordings_dir = opt.state_dir + "/recordings";
    s->state.server = "starting";

    for (const std::string &path : {opt.socket, control_socket_path(opt.socket)}) {
        if (socket_answers(path)) {
            std::fprintf(stderr,
                         "pandel-sim: a server already answers on %s; stop it or choose another "
                         "socket with --socket PATH\n",
                         path.c_str());
            return 1;
        }
    }

    // The port first: a second simulator on a busy port stops before it
    // touches the state directory.
    std::string error;
    bool port_in_use = false;
    web_server *web =
        web_start(s->state, control_socket_path(opt.socket), opt.port, error, port_in_use);
    if (!web) {
        std::fprintf(stderr, "pandel-sim: %s\n", error.c_str());
        return port_in_use ? 2 : 1;
    }
    if (prepare_state(opt, error) < 0) {
        std::fprintf(stderr, "pandel-sim: %s\n", error.c_str());
        web_stop(web);
        return 1;
    }
    // One run's server output; the boots within it are appended.
    std::string log_path = opt.state_dir + "/pandel.log";
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (log >= 0)
        ::close(log);
    std::string svcctl = opt.state_dir + "/tmp/svcctl";
    s->svcctl_fd = ::open(svcctl.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (s->svcctl_fd < 0) {
        std::fprintf(stderr, "pandel-sim: cannot open %s: %s\n", svcctl.c_str(),
                     std::strerror(errno));
        web_stop(web);
        return 1;
    }

    supervisor *sp = s.get();
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGPIPE, SIG_IGN);

    const std::string &root = opt.state_dir;
    std::printf("pandel-sim: the panel server on simulated devices\n"
                "  state      %s\n"
                "  registry   %s/dev/syscfg\n"
                "  flash      %s/dev/fla5, fla6, fla7 (%zu bytes each)\n"
                "  pictures   %s/usr/etc/icon\n"
                "  svcctl     %s\n"
                "  server log %s/pandel.log\n"
                "  clock      %s\n"
                "  socket     %s   (clients: PANDEL_SOCKET=%s)\n"
                "  control    %s   (pandelctl --socket %s sim --help)\n"
                "  page       http://127.0.0.1:%d/\n",
                root.c_str(), root.c_str(), root.c_str(), opt.flash_size, root.c_str(),
                svcctl.c_str(), root.c_str(),
                opt.virtual_clock ? "virtual (moves only with pandelctl sim advance)" : "real",
                opt.socket.c_str(), opt.socket.c_str(), control_socket_path(opt.socket).c_str(),
                opt.socket.c_str(), web_port(web));
    std::fflush(stdout);

    s->svcctl_thread = std::thread(serve_svcctl, sp);
    start_child(sp);

    while (!stop_signal) {
        bool restart = false;
        const char *why = "";
        {
            std::unique_lock<std::mutex> hold(s->state.lock);
            s->state.changed.wait_for(hold, std::chrono::milliseconds(100));
            if (s->state.restart_requested) {
                s->state.restart_requested = false;
                restart = true;
                why = "power cycle from the page";
            }
        }
        if (s->reboot_requested.exchange(false)) {
            restart = true;
            why = "reboot requested on svcctl";
        }
        if (restart) {
            {
                std::lock_guard<std::mutex> hold(s->state.lock);
                s->state.server = "restarting";
                bump(s->state);
            }
            add_note(s->state, std::string("pandel-sim: restarting the server: ") + why);
            std::printf("pandel-sim: restarting the server (%s)\n", why);
            std::fflush(stdout);
            stop_child(sp);
            restore_for_boot(sp);
            start_child(sp);
            continue;
        }
        int status = 0;
        if (!stop_signal && s->child > 0 && waitpid(s->child, &status, WNOHANG) == s->child) {
            s->child = -1;
            std::string how = describe_exit(status);
            std::fprintf(stderr,
                         "pandel-sim: the server ended (%s); see %s/pandel.log. Restart it from "
                         "the page, or stop with Ctrl-C.\n",
                         how.c_str(), root.c_str());
            stop_child(sp);
            {
                std::lock_guard<std::mutex> hold(s->state.lock);
                s->state.server = "stopped: " + how;
                bump(s->state);
            }
            add_note(s->state, "pandel-sim: the server ended: " + how);
        }
    }

    std::printf("pandel-sim: stopping\n");
    stop_child(sp);
    s->stopping = true;
    if (s->svcctl_thread.joinable())
        s->svcctl_thread.join();
    ::close(s->svcctl_fd);
    if (s->svcctl_next >= 0)
        ::close(s->svcctl_next);
    web_stop(web);
    remove_socket(opt.socket);
    remove_socket(control_socket_path(opt.socket));
    return 0;
}

} // namespace pandel::sim
