// pandel-sim [options]: the panel server on this machine, with a web page.
#include "sim/sim.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#ifndef PANDEL_SIM_DEFAULT_STATE
#define PANDEL_SIM_DEFAULT_STATE "state"
#endif
#ifndef PANDEL_SIM_ICON_DIR
#define PANDEL_SIM_ICON_DIR ""
#endif

namespace {

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: pandel-sim [options]\n"
                 "\n"
                 "Runs the panel server (the same code as the pandel daemon) on simulated\n"
                 "devices kept in a state directory, and serves a page with the live panel,\n"
                 "its keypad and the device request log.\n"
                 "\n"
                 "  --state DIR        the state directory (default %s): registry image\n"
                 "                     dev/syscfg, flash images dev/fla5..7, pictures\n"
                 "                     usr/etc/icon, the service controller's pipe tmp/svcctl\n"
                 "  --socket PATH      the client socket (default /tmp/pandel.0); the control\n"
                 "                     socket of pandelctl sim is PATH.sim\n"
                 "  --port N           the page's port on 127.0.0.1 (default %d; 0: any free)\n"
                 "  --set KEY=VALUE    a setting of the registry record \"syscfg\", written\n"
                 "                     before the start (LCD=1, SIP_LOCAL_PHONE_NUM=100, ...)\n"
                 "  --virtual-clock    time moves only with pandelctl sim advance (or the\n"
                 "                     page's buttons): timers, dimming and holds in no time\n"
                 "  --icons DIR        take the pictures from DIR (default: the build's)\n"
                 "  --flash-size BYTES the size of each flash image when it is created\n"
                 "                     (default %zu)\n"
                 "  --verbose          the server's own output on this terminal instead of\n"
                 "                     STATE/pandel.log\n"
                 "\n"
                 "A fresh state directory gets LCD=1, SIP_LOCAL_PHONE_NUM=100 and both\n"
                 "counters at 0. The factory reset (key 3 held over ten seconds) erases the\n"
                 "flash images and rewrites the registry as the device does, then asks for\n"
                 "a reboot: the server starts again in a fresh process on the same state.\n",
                 PANDEL_SIM_DEFAULT_STATE, pandel::sim::default_port,
                 pandel::sim::default_flash_size);
}

bool number(const char *text, long &value) {
    char *end = nullptr;
    value = std::strtol(text, &end, 0);
    return *text && end && *end == '\0';
}

} // namespace

int main(int argc, char **argv) {
    pandel::sim::options opt;
    opt.state_dir = PANDEL_SIM_DEFAULT_STATE;
    opt.icon_dir = PANDEL_SIM_ICON_DIR;
    bool child = false;
    long boot = 1;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pandel-sim: %s needs a value\n", name);
                std::exit(1);
            }
            return argv[++i];
        };
        long n = 0;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--state") {
            opt.state_dir = value("--state");
        } else if (a == "--socket") {
            opt.socket = value("--socket");
        } else if (a == "--port") {
            if (!number(value("--port"), n) || n < 0 || n > 65535) {
                std::fprintf(stderr, "pandel-sim: --port needs a port number\n");
                return 1;
            }
            opt.port = static_cast<int>(n);
        } else if (a == "--set") {
            std::string kv = value("--set");
            auto eq = kv.find('=');
            if (eq == std::string::npos || eq == 0) {
                std::fprintf(stderr, "pandel-sim: --set needs KEY=VALUE, not \"%s\"\n", kv.c_str());
                return 1;
            }
            opt.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
        } else if (a == "--virtual-clock") {
            opt.virtual_clock = true;
        } else if (a == "--icons") {
            opt.icon_dir = value("--icons");
        } else if (a == "--flash-size") {
            if (!number(value("--flash-size"), n) || n < 4096 || n > (1L << 30)) {
                std::fprintf(stderr, "pandel-sim: --flash-size needs 4096 .. 1 GiB\n");
                return 1;
            }
            opt.flash_size = static_cast<std::size_t>(n);
        } else if (a == "--verbose") {
            opt.verbose = true;
        } else if (a == "--child") {
            child = true;
        } else if (a == "--boot") {
            if (!number(value("--boot"), boot))
                return 1;
        } else if (a == "--frame-base") {
            if (!number(value("--frame-base"), n) || n < 0)
                return 1;
            opt.frame_base = static_cast<std::uint64_t>(n);
        } else {
            std::fprintf(stderr, "pandel-sim: unknown option %s (pandel-sim --help)\n", a.c_str());
            return 1;
        }
    }

    std::error_code ec;
    std::filesystem::path state = std::filesystem::absolute(opt.state_dir, ec);
    opt.state_dir = state.lexically_normal().string();
    while (opt.state_dir.size() > 1 && opt.state_dir.back() == '/')
        opt.state_dir.pop_back();

    if (child)
        return pandel::sim::run_server_child(opt, static_cast<int>(boot), 3);

    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) {
        std::fprintf(stderr, "pandel-sim: cannot find its own program file\n");
        return 1;
    }
    self[len] = '\0';
    return pandel::sim::run_supervisor(opt, self);
}
