/*
 * Converts pictures between PNG files and the panel's 24-bit BMP bytes, with rgb_image as the form
 * in the middle. One way, read_png fills an rgb_image and panel_bmp lays it out behind a header;
 * the other way, read_panel_bmp checks and unpacks the bytes and write_png saves them. The windows
 * table supplies the size panel_bmp insists on. Calls share no changing state, and the four
 * conversions return -1 with error set on failure.
 */
#include "tools/picture/picture.h"

#include "platform/input_file.h"

#include <png.h>

#include <cstring>

namespace pandel::picture {
namespace {

// 14 bytes of file header and 40 of info header. panel_bmp starts the pixels here, and
// read_panel_bmp accepts no pixel offset below it.
constexpr std::size_t header_size = 54;

// The file names are the ones the server opens.
const window_picture windows[] = {
    {"wallpaper", "/usr/etc/icon/wallpaper.bmp", "the wallpaper", 160, 128},
    {"title", "/usr/etc/icon/title.bmp", "the title bar", 160, 18},
    {"startup", "/usr/etc/icon/startup.bmp", "the start-up picture", 160, 128},
    {"mute", "/usr/etc/icon/mute.bmp", "the mute icon", 16, 16},
    {"pending", "/usr/etc/icon/call.bmp", "the pending-call icon", 16, 16},
};

// Stores the lowest byte first whatever the host's byte order. The vector must already reach
// offset + bytes. A wallpaper's file size, 54 + 61440 = 61494 or 0xF036, is stored as 36 F0 00 00.
void put_le(std::vector<std::uint8_t> &out, std::size_t offset, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Goes from the highest byte down, shifting each earlier one up, so 36 F0 00 00 gives 61494 again.
// There is no bounds check here: the caller makes sure the header is complete first.
std::uint32_t get_le(const std::vector<std::uint8_t> &in, std::size_t offset, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | in[offset + static_cast<std::size_t>(i)];
    return value;
}

} // namespace

// Matches the whole name, case included. The pointer leads into the static table, so it stays
// valid and nobody frees it.
const window_picture *find_window(std::string_view name) {
    for (const auto &w : windows)
        if (name == w.name)
            return &w;
    return nullptr;
}

std::string window_names() {
    std::string out;
    for (const auto &w : windows) {
        if (!out.empty())
            out += ", ";
        out += w.name;
    }
    return out;
}

int read_png(const std::string &path, rgb_image &image, std::string &error) {
    png_image png;
    // libpng's simplified interface requires a zeroed structure with the version set before the
    // first call.
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    std::string bytes;
    if (!read_input_file(path, picture_file_limit, bytes, error))
        return -1;
    // This reads only the PNG's header. libpng keeps a pointer into bytes, which therefore has to
    // live until png_image_finish_read.
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        error = path + ": " + png.message;
        return -1;
    }
    // Must follow the begin call, which fills in the file's own format. From here libpng converts
    // to 8-bit RGB, and PNG_IMAGE_SIZE counts three bytes a pixel.
    png.format = PNG_FORMAT_RGB;
    // Checked before the buffer is allocated, which caps it at 4096 x 4096 x 3 = 50331648 bytes.
    // Leaving between begin and finish means releasing libpng's state by hand.
    if (png.width > 4096 || png.height > 4096) {
        png_image_free(&png);
        error = path + ": " + std::to_string(png.width) + " x " + std::to_string(png.height) +
                " is far larger than any window of the panel";
        return -1;
    }
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    // Black under any transparency: the buffer is the background.
    image.pixels.assign(PNG_IMAGE_SIZE(png), 0);
    // A stride of 0 means rows packed without gaps, the layout panel_bmp copies from.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        error = path + ": " + png.message;
        png_image_free(&png);
        return -1;
    }
    return 0;
}

int write_png(const std::string &path, const rgb_image &image, std::string &error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.width);
    png.height = static_cast<png_uint_32>(image.height);
    png.format = PNG_FORMAT_RGB;
    // libpng takes the amount to read from width and height, so pixels must hold width x height x
    // 3 bytes.
    if (!png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr)) {
        error = path + ": " + png.message;
        return -1;
    }
    return 0;
}

int panel_bmp(const rgb_image &image, const window_picture &window, std::vector<std::uint8_t> &bmp,
              std::string &error) {
    if (image.width != window.width || image.height != window.height) {
        error = std::string(window.what) + " is " + std::to_string(window.width) + " x " +
                std::to_string(window.height) + " pixels, this picture " +
                std::to_string(image.width) + " x " + std::to_string(image.height);
        return -1;
    }
    // Rows of the panel's widths (160 and 16 pixels) are whole multiples of
    // four bytes, so the BMP rows need no padding.
    const auto data_bytes = static_cast<std::uint32_t>(image.pixels.size());
    // The zero fill also sets the header fields not written below, among them the compression
    // field at 30, where 0 means uncompressed and read_panel_bmp accepts nothing else.
    bmp.assign(header_size + data_bytes, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put_le(bmp, 2, static_cast<std::uint32_t>(header_size) + data_bytes, 4);
    put_le(bmp, 10, static_cast<std::uint32_t>(header_size), 4);
    put_le(bmp, 14, 40, 4);
    put_le(bmp, 18, static_cast<std::uint32_t>(image.width), 4);
    put_le(bmp, 22, static_cast<std::uint32_t>(image.height), 4); // positive, yet top row first
    put_le(bmp, 26, 1, 2);
    put_le(bmp, 28, 24, 2);
    put_le(bmp, 34, data_bytes, 4);
    put_le(bmp, 38, 2835, 4);
    put_le(bmp, 42, 2835, 4);
    std::size_t at = header_size;
    // BMP stores blue first, so R, G, B of 10, 20, 30 becomes 30, 20, 10. The rows keep their
    // order, which is what puts the top row first.
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        bmp[at++] = image.pixels[i + 2];
        bmp[at++] = image.pixels[i + 1];
        bmp[at++] = image.pixels[i];
    }
    return 0;
}

int read_panel_bmp(const std::vector<std::uint8_t> &bmp, rgb_image &image, std::string &error) {
    if (bmp.size() < header_size || bmp[0] != 'B' || bmp[1] != 'M') {
        error = "not a BMP (no 54-byte header starting with BM)";
        return -1;
    }
    const std::uint32_t offset = get_le(bmp, 10, 4);
    const std::uint32_t width = get_le(bmp, 18, 4);
    const std::uint32_t height = get_le(bmp, 22, 4);
    if (get_le(bmp, 28, 2) != 24 || get_le(bmp, 30, 4) != 0) {
        error = "not an uncompressed 24-bit BMP, the only kind the panel loads";
        return -1;
    }
    // The upper bounds also keep the size arithmetic below small. A stored height of -128 reads as
    // 4294967168 and is refused here, and the cast shows it as -128 in the message.
    if (width == 0 || height == 0 || width > 4096 || height > 4096) {
        // A negative height reads as a huge unsigned one.
        error = "width " + std::to_string(static_cast<std::int32_t>(width)) + " and height " +
                std::to_string(static_cast<std::int32_t>(height)) +
                " are not a panel picture's (the panel refuses a negative height)";
        return -1;
    }
    // Rounds a row up to a multiple of four bytes: 160 pixels give 480 with no padding, 5 pixels
    // give 15 and so 16.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    const std::size_t need = static_cast<std::size_t>(offset) + row_bytes * height;
    // A smaller offset would take header bytes for pixels. Bytes beyond the need are allowed and
    // ignored.
    if (offset < header_size || need > bmp.size()) {
        error = "the header promises " + std::to_string(need) + " bytes, the file has " +
                std::to_string(bmp.size());
        return -1;
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    std::size_t out = 0;
    for (std::size_t row = 0; row < height; ++row) {
        // Each start is worked out from the row number, so the padding at the end of a row is
        // skipped.
        std::size_t at = offset + row * row_bytes;
        for (std::size_t x = 0; x < width; ++x, at += 3) {
            image.pixels[out++] = bmp[at + 2];
            image.pixels[out++] = bmp[at + 1];
            image.pixels[out++] = bmp[at];
        }
    }
    return 0;
}

} // namespace pandel::picture
