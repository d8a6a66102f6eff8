// Whole files for the generating tools: each writes what it made in one go
// and says itself which file it could not write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pandel::tools {

// Writes `size` bytes to `path`, replacing what was there; false when any of
// it could not be written.
inline bool write_whole_file(const std::string &path, const void *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

inline bool write_whole_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    return write_whole_file(path, bytes.data(), bytes.size());
}

inline bool write_whole_file(const std::string &path, const std::string &text) {
    return write_whole_file(path, text.data(), text.size());
}

} // namespace pandel::tools
