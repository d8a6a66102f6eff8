// The files the programs read on a user's word (scripts, golden pictures,
// pictures to convert, registry images, the simulator's state): each is
// checked before a byte of it is read. A path to a device, a named pipe or
// a directory, or a file bigger than anything of its kind can be, is
// refused at once with a reason, instead of being read until memory runs
// out (/dev/zero) or for ever (a pipe nobody writes).
#pragma once

#include <cstddef>
#include <string>

namespace pandel {

// The largest file of each kind a program takes.
// A picture of the panel: a 160 x 128 frame is 61,494 bytes as a BMP and
// at most about 62 KB as a PNG; the rest is room for what an image editor
// adds (colour profiles, text chunks).
constexpr std::size_t picture_file_limit = std::size_t{4} << 20;
// A script: hundreds of thousands of lines.
constexpr std::size_t script_file_limit = std::size_t{16} << 20;
// A registry image: the region is 33,536 bytes.
constexpr std::size_t registry_image_limit = std::size_t{1} << 20;

// Opens path for reading when it is a regular file of at most limit bytes
// (following links to one): the descriptor, or -1 with why set ("PATH is a
// character device, not a regular file"). Opening never waits: a named
// pipe is refused, not waited on.
int open_input_file(const std::string &path, std::size_t limit, std::string &why);
// The whole of such a file; false with why. A file that grows past limit
// while it is read is refused too.
bool read_input_file(const std::string &path, std::size_t limit, std::string &bytes,
                     std::string &why);
// Why path, when it exists, is not a regular file of at most limit bytes;
// empty when it is one or does not exist (for a file a program may create).
std::string input_file_refusal(const std::string &path, std::size_t limit);

// The same for a region a program reads and writes in place (a registry):
// a device is taken too, since the region on the board is one, and what is
// read of it is bounded by the size it reports.
std::string region_file_refusal(const std::string &path, std::size_t limit);

} // namespace pandel
