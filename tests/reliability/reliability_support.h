// What the soak and the fault tests share: the pictures and the settings
// record of a working device, and the two numbers that tell a leak: the
// heap bytes in use and the descriptors held.
#pragma once

#include <cstddef>
#include <string>

namespace pandel::testing {

// An uncompressed 24-bit BMP of width x height with a 54-byte header.
std::string bmp_picture(int width, int height, unsigned seed);

// Writes the five panel pictures, each of its window's size, under the
// devices' root (as given by real_path of "/usr/etc/icon/<name>").
void install_pictures(const std::string &icon_dir);

// A registry region of region_size bytes holding the record "syscfg" with
// the given settings text, written with the server's own writer through
// the installed devices.
void install_settings(const std::string &settings_text, std::size_t region_size = 40960);

// Heap bytes the process has in use: the sanitizer allocator's count under
// AddressSanitizer, malloc's otherwise.
std::size_t heap_in_use();
int open_descriptors();
// The resident set of the process, in KiB.
long resident_kib();

} // namespace pandel::testing
