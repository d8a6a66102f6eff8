#include "display/bmp.h"

#include "display/window.h"
#include "platform/device.h"
#include "platform/framework.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pandel {

namespace {

constexpr const char *source_name = "bmp";

// Header fields of a BMP file, by their byte offset.
constexpr int bmp_file_size_offset = 2;
constexpr int bmp_data_offset_offset = 10;
constexpr int bmp_width_offset = 18;
constexpr int bmp_height_offset = 22;
constexpr int bmp_colours_used_offset = 46;
constexpr int bmp_field_size = 4;
// The header up to the end of its last field that is read.
constexpr int bmp_header_bytes = bmp_colours_used_offset + bmp_field_size;
// Up to this many pixel bytes (a whole-panel picture is 61,440) the buffer
// is zeroed by hand after the read.
constexpr std::size_t small_picture_bytes = 65536;

// An unsigned little-endian number of count bytes, as a signed 32-bit int.
std::int32_t little_endian(const unsigned char *bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

} // namespace

int getImageInfo(int fd, int offset, int count) {
    // Wider fields would not fit the 32-bit result.
    if (count < 1 || count > bmp_field_size)
        return -1;
    unsigned char scratch[bmp_field_size] = {};
    if (dev_lseek(fd, offset, SEEK_SET) < 0 || dev_read(fd, scratch, count) < count) {
        PANDEL_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    // A field with its top bit set comes back negative, and every caller
    // rejects it as a failure.
    return little_endian(scratch, count);
}

namespace {

// The steps of getBMPdata log under its name, as log readers know them.
constexpr const char *reader_name = "getBMPdata";

// The header fields of an open picture into info, and its data offset.
// false, after its message, at the first field that cannot be read or is
// negative.
bool read_header_fields(int fd, bmp_info *info, int *data_offset) {
    // One read serves every header field. A file too short for it has its
    // fields read one by one, and so fails at the same field, with the same
    // messages, as ever.
    unsigned char header[bmp_header_bytes];
    const bool whole_header = dev_read(fd, header, sizeof header) == bmp_header_bytes;
    auto header_field = [&](int offset) {
        return whole_header ? little_endian(header + offset, bmp_field_size)
                            : getImageInfo(fd, offset, bmp_field_size);
    };

    *data_offset = header_field(bmp_data_offset_offset);
    if (*data_offset < 0) {
        trace_out("get image info failed!");
        return false;
    }

    struct field {
        int offset;
        std::int32_t *into;
    };
    const field fields[] = {
        {bmp_width_offset, &info->width},
        {bmp_height_offset, &info->height},
        {bmp_file_size_offset, &info->file_size},
        {bmp_colours_used_offset, &info->colours_used},
    };
    for (const field &f : fields) {
        *f.into = header_field(f.offset);
        if (*f.into < 0) {
            debug_log(4, reader_name, source_name, __LINE__, "get image info failed!");
            return false;
        }
    }
    return true;
}

// size bytes from data_offset on in a new malloc'd buffer, the part past
// the end of a short file zero; nullptr, after its message, when nothing
// can be read.
unsigned char *read_pixel_area(int fd, int data_offset, std::size_t size) {
    if (dev_lseek(fd, data_offset, SEEK_SET) < 0) {
        debug_log(1, reader_name, source_name, __LINE__, "SYS ERROR: %m");
        return nullptr;
    }
    // A large buffer comes from calloc, which zeroes without touching the
    // pages, so a header that claims far more than the file holds costs no
    // memory beyond what is read. A picture's size is zeroed only where the
    // read leaves it: zeroing it all first would write every byte twice.
    const bool small = size <= small_picture_bytes;
    auto *bytes = static_cast<unsigned char *>(small ? std::malloc(size) : std::calloc(size, 1));
    if (bytes == nullptr) {
        debug_log(1, reader_name, source_name, __LINE__, "SYS ERROR: %m");
        return nullptr;
    }

    // A file shorter than its header claims keeps the unread tail black.
    ssize_t got = dev_read(fd, bytes, size);
    if (got <= 0) {
        debug_log(1, reader_name, source_name, __LINE__, "SYS ERROR: %m");
        std::free(bytes);
        return nullptr;
    }
    if (small && static_cast<std::size_t>(got) < size)
        std::memset(bytes + got, 0, size - static_cast<std::size_t>(got));
    return bytes;
}

} // namespace

int getBMPdata(bmp_info *info, const char *path) {
    info->pixel_bytes = nullptr;
    info->pixel_count = 0;

    int fd = dev_open(path, O_RDONLY);
    if (fd < 0) {
        PANDEL_LOG(4, "open %s failed! %m", path);
        return -1;
    }

    int data_offset = 0;
    if (!read_header_fields(fd, info, &data_offset)) {
        dev_close(fd);
        return -1;
    }
    // Both are non-negative 32-bit values, so the difference cannot overflow.
    const std::int32_t count = info->file_size - data_offset;
    if (count <= 0) {
        PANDEL_LOG(4, "bitmap size out of range");
        dev_close(fd);
        return -1;
    }
    unsigned char *bytes = read_pixel_area(fd, data_offset, static_cast<std::size_t>(count));
    dev_close(fd);
    if (bytes == nullptr)
        return -1;
    info->pixel_bytes = bytes;
    info->pixel_count = static_cast<std::size_t>(count);
    return 0;
}

bool load_image_to_window(const char *path, window *w) {
    if (w == nullptr || !w->pixels)
        return false;
    bmp_info info{};
    if (getBMPdata(&info, path) < 0)
        return false;

    // bm2sync converts the whole window, so the picture must cover it; a
    // smaller one leaves the window (and the panel) as it was.
    const std::size_t needed =
        static_cast<std::size_t>(w->width) * static_cast<std::size_t>(w->height) * 3;
    if (info.pixel_count < needed) {
        PANDEL_LOG(4, "%s: %zu pixel bytes, the window needs %zu", path, info.pixel_count, needed);
        std::free(info.pixel_bytes);
        return false;
    }

    w->image_data = info.pixel_bytes;
    bm2sync(w);
    // The bytes go away below; nothing may convert them again.
    w->image_data = nullptr;
    show_window(w);
    std::free(info.pixel_bytes);
    return true;
}

} // namespace pandel
