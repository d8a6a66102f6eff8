/*
 * Prepares the files a server needs and measures the process that runs it. The install functions
 * write pictures and a settings region; the other three read the allocator and /proc/self, so
 * their numbers cover the whole process, the caller's own use included.
 */
#include "tests/support/device_setup.h"

#include "platform/device.h"
#include "system/registry.h"
#include "tests/support/bmp_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, while GCC defines __SANITIZE_ADDRESS__.
#define PANDEL_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PANDEL_TEST_ASAN 1
#endif
#ifdef PANDEL_TEST_ASAN
// From the sanitizer runtime; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace pandel::testing {

namespace {

void write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

void install_pictures(const std::string &icon_dir) {
    std::error_code ec;
    // The error_code form reports a failure in ec instead of throwing.
    std::filesystem::create_directories(icon_dir, ec);
    write_bytes(icon_dir + "/startup.bmp", bmp_picture(160, 128, 1));
    write_bytes(icon_dir + "/wallpaper.bmp", bmp_picture(160, 128, 2));
    write_bytes(icon_dir + "/title.bmp", bmp_picture(160, 18, 3));
    write_bytes(icon_dir + "/mute.bmp", bmp_picture(16, 16, 4));
    write_bytes(icon_dir + "/call.bmp", bmp_picture(16, 16, 5));
}

void install_settings(const std::string &settings_text, std::size_t region_size) {
    // The zeroed region must be there before the record is written, and it wipes what an earlier
    // call left. The plain file write needs the path from dev_path; writeregistry is given the
    // device path itself.
    write_bytes(dev_path("/dev/syscfg"), std::string(region_size, '\0'));
    writeregistry("/dev/syscfg", "syscfg", settings_text.data(),
                  static_cast<int>(settings_text.size()), 0);
}

std::size_t heap_in_use() {
#ifdef PANDEL_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 info = mallinfo2();
    // glibc counts large blocks it maps directly in hblkhd, apart from uordblks.
    return info.uordblks + info.hblkhd;
#endif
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
    // With 0, 1 and 2 open, the scan also meets the one opendir made: four entries, result 3.
    return count - 1; // the directory's own descriptor
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The number starts after the six characters of the label; atol skips the blanks and stops at
    // the unit.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

} // namespace pandel::testing
