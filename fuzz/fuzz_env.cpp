#include "fuzz/fuzz_env.h"

#include "platform/device.h"
#include "platform/framework.h"

#include <dirent.h>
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
    std::error_code ec;
    std::filesystem::remove_all(the_world->root, ec);
}

void put_le32(std::string &bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

} // namespace

fuzz_world &world() {
    if (the_world != nullptr)
        return *the_world;
    // The debug log reads its level once; nothing of it is wanted here.
    setenv("PANDEL_LOG_LEVEL", "0", 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "pandel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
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

std::string bmp_picture(int width, int height, unsigned seed) {
    const std::size_t pixel_bytes = static_cast<std::size_t>(width) * height * 3;
    std::string b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    put_le32(b, 2, static_cast<std::uint32_t>(54 + pixel_bytes));
    put_le32(b, 10, 54);
    put_le32(b, 14, 40);
    put_le32(b, 18, static_cast<std::uint32_t>(width));
    put_le32(b, 22, static_cast<std::uint32_t>(height));
    b[26] = 1;
    b[28] = 24;
    b.reserve(54 + pixel_bytes);
    for (std::size_t i = 0; i < pixel_bytes; ++i)
        b.push_back(static_cast<char>((i * 7 + seed * 31) & 0xFF));
    return b;
}

void install_pictures() {
    write_file("/usr/etc/icon/startup.bmp", bmp_picture(160, 128, 1));
    write_file("/usr/etc/icon/wallpaper.bmp", bmp_picture(160, 128, 2));
    write_file("/usr/etc/icon/title.bmp", bmp_picture(160, 18, 3));
    write_file("/usr/etc/icon/mute.bmp", bmp_picture(16, 16, 4));
    write_file("/usr/etc/icon/call.bmp", bmp_picture(16, 16, 5));
}

int open_descriptors() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count - 1; // the directory's own descriptor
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
