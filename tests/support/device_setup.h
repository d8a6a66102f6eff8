// A working device for drivers of the whole server: the five pictures and
// the settings record, and the numbers that tell a leak (the heap bytes in
// use and the descriptors held).
#pragma once

#include <cstddef>
#include <string>

namespace pandel::testing {

// Writes the five panel pictures, each of its window's size, into icon_dir
// (made if missing): startup, wallpaper, title, mute and call, from
// bmp_picture with seeds 1 to 5.
void install_pictures(const std::string &icon_dir);

// A registry region of region_size bytes holding the record "syscfg" with
// the given settings text, written with the server's own writer through
// the installed devices.
void install_settings(const std::string &settings_text, std::size_t region_size = 40960);

// Heap bytes the process has in use: the sanitizer allocator's count under
// AddressSanitizer, malloc's otherwise.
std::size_t heap_in_use();
// Descriptors the process holds right now.
int open_descriptors();
// The resident set of the process, in KiB.
long resident_kib();

} // namespace pandel::testing
