// BMP pictures into windows.
#pragma once

#include <cstdint>

namespace pandel {

struct window;

struct bmp_info {
    std::int32_t width;
    std::int32_t height;
    std::int32_t file_size;
    std::int32_t colours_used;
    unsigned char *pixel_bytes; // owned by the caller, released with std::free
    std::size_t pixel_count;    // bytes in pixel_bytes
};

int getImageInfo(int fd, int offset, int count);
int getBMPdata(bmp_info *info, const char *path);
// true when the picture went into the window and the frame buffer; false
// leaves both as they were.
bool load_image_to_window(const char *path, window *w);

} // namespace pandel
