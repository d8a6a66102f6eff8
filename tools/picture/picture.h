// The panel's pictures and ordinary images: a PNG made into the BMP form a
// window loads, and such a BMP back into a PNG.
//
// The server reads an uncompressed 24-bit BMP with a 54-byte header and a
// positive height, and puts the first stored row at the top of the window.
// An ordinary BMP with a positive height stores its bottom row first, so an
// image editor's BMP shows upside down on the panel, and a panel BMP upside
// down in a viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pandel::picture {

struct window_picture {
    const char *name; // as given on the command line
    const char *file; // where the server loads it from
    const char *what; // for messages
    int width, height;
};

// wallpaper, title, startup, mute, pending; null for another name.
const window_picture *find_window(std::string_view name);
std::string window_names(); // "wallpaper, title, ..."

// Pixels as R, G, B bytes, top row first.
struct rgb_image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};

// A PNG file into pixels (alpha laid over black). 0, or -1 with error set.
int read_png(const std::string &path, rgb_image &image, std::string &error);
int write_png(const std::string &path, const rgb_image &image, std::string &error);

// The panel BMP of an image the size of window; -1 (error says the size
// the window needs) when it is another size.
int panel_bmp(const rgb_image &image, const window_picture &window, std::vector<std::uint8_t> &bmp,
              std::string &error);
// A panel BMP (stored top row first) back into pixels. Every header field
// is checked against the bytes there are before one pixel is read.
int read_panel_bmp(const std::vector<std::uint8_t> &bmp, rgb_image &image, std::string &error);

} // namespace pandel::picture
