#include "fuzz/fuzz_env.h"

#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "server/core_state.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The sanitizers' own report channel, which libFuzzer keeps open when it
// closes the standard streams (-close_fd_mask): weak, since the replay
// builds may run without a sanitizer.
extern "C" void __sanitizer_report_error_summary(const char *summary) __attribute__((weak));

namespace pandel::fuzz {

namespace {

fuzz_world *the_world = nullptr;

void discard_log(void *, int, const char *, const char *, int, const char *) {}

void remove_world() {
    if (the_world == nullptr)
        return;
    set_devices(nullptr);
    set_clock(nullptr);
    testing::remove_tree(the_world->root);
}

} // namespace

fuzz_world &world() {
    if (the_world != nullptr)
        return *the_world;
    // The debug log reads its level once; nothing of it is wanted here.
    setenv("PANDEL_LOG_LEVEL", "0", 1);
    const std::string pattern = testing::make_temp_dir("pandel-fuzz");
    if (pattern.empty())
        broken("mkdtemp failed");
    // Reachable from a global for the whole run, so never a leak.
    the_world = new fuzz_world;
    the_world->root = pattern;
    the_world->devs = std::make_unique<virtual_devices>(pattern);
    // Nothing looks at the recorded events, and keeping them would grow
    // without bound over millions of inputs.
    the_world->devs->keep_events = false;
    the_world->devs->add_display_and_gpio();
    the_world->devs->add_keypad();
    set_devices(the_world->devs.get());
    set_clock(&the_world->clock);
    set_log_sink(discard_log, nullptr);
    std::atexit(remove_world);
    return *the_world;
}

void write_file(const std::string &device_path, const std::string &bytes) {
    std::filesystem::path p = world().devs->resolve_path(device_path.c_str());
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string &device_path) {
    std::ifstream in(world().devs->resolve_path(device_path.c_str()), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void remove_file(const std::string &device_path) {
    std::error_code ec;
    std::filesystem::remove(world().devs->resolve_path(device_path.c_str()), ec);
}

void install_pictures() {
    testing::install_pictures(world().devs->resolve_path("/usr/etc/icon"));
}

void open_display_once(bool opaque_root) {
    static bool done = false;
    if (done)
        return;
    done = true;
    world();
    core_reset();
    display_record().oled_fd = dev_open("/dev/glcd", O_RDWR);
    display_record().root =
        create_window(0, 0, screen_width, screen_height, -1, -1, nullptr, "root", 0, 0);
    if (opaque_root)
        for (int i = 0; i < screen_width * screen_height; ++i)
            display_record().root->pixels[i] =
                static_cast<std::int32_t>((i * 2654435761u) & 0xFCFCFC);
}

void broken(const char *what) {
    const std::string message = std::string("fuzz invariant broken: ") + what;
    if (__sanitizer_report_error_summary != nullptr)
        __sanitizer_report_error_summary(message.c_str());
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace pandel::fuzz
