// pandel-make-icons: draws the panel's default pictures and writes them as
// the BMP files the server loads from /usr/etc/icon.
//
//   pandel-make-icons <output directory>
//
// startup.bmp and wallpaper.bmp are 160 x 128, title.bmp 160 x 18, mute.bmp
// and call.bmp 16 x 16: each exactly the size of the window that receives
// it. Every file is an uncompressed 24-bit BMP with a 54-byte header and a
// positive height, but its rows are stored top row first: the server puts
// the first stored row at the top of the window, so ordinary viewers show
// these files upside down.
//
// Everything is drawn here from shapes and a small pixel font, so no binary
// picture lives in the source tree.
#include "tools/whole_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int screen_width = 160;
constexpr int screen_height = 128;

struct colour {
    double r, g, b; // 0..1
};

colour hex(std::uint32_t rgb) {
    return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

colour mix(colour a, colour b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

double smoothstep(double edge0, double edge1, double x) {
    const double t = std::clamp((x - edge0) / (edge1 - edge0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// A picture and where its top-left pixel sits on the panel; the position
// lets the pictures that meet on the panel dither alike, so that a status
// icon is indistinguishable from the title bar around it.
struct picture {
    picture(int w, int h, int x0, int top_row)
        : width(w), height(h), screen_x(x0), screen_row(top_row),
          pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)) {}
    colour &at(int x, int row) { return pixels[index(x, row)]; }
    const colour &at(int x, int row) const { return pixels[index(x, row)]; }
    std::size_t index(int x, int row) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x);
    }
    int width, height;
    int screen_x, screen_row; // screen column of x 0, screen row (0 = top) of row 0
    std::vector<colour> pixels;
};

// A shape is a test on a point in picture coordinates (x right, y down,
// pixel centres at +0.5).
using shape = std::function<bool(double x, double y)>;

// Paints shape in c with 8 x 8 samples per pixel, so edges are smooth.
void fill(picture &p, const shape &inside, colour c) {
    constexpr int n = 8;
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; ++x) {
            int hits = 0;
            for (int sy = 0; sy < n; ++sy)
                for (int sx = 0; sx < n; ++sx)
                    if (inside(x + (sx + 0.5) / n, row + (sy + 0.5) / n))
                        ++hits;
            if (hits > 0)
                p.at(x, row) = mix(p.at(x, row), c, double(hits) / (n * n));
        }
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

shape capsule(double ax, double ay, double bx, double by, double radius) {
    return [=](double x, double y) { return distance_to_segment(x, y, ax, ay, bx, by) <= radius; };
}

shape disc(double cx, double cy, double radius) {
    return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= radius; };
}

// A convex polygon, corners in either order of turning.
shape polygon(std::vector<std::array<double, 2>> corners) {
    return [corners](double x, double y) {
        int sign = 0;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const auto &a = corners[i];
            const auto &b = corners[(i + 1) % corners.size()];
            const double cross = (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
            const int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
            if (s != 0 && sign != 0 && s != sign)
                return false;
            if (s != 0)
                sign = s;
        }
        return true;
    };
}

// A telephone handset in the square (x0, y0) .. (x0 + size, y0 + size):
// earpiece at the top left, mouthpiece at the bottom right, the handle
// bowed towards the bottom-left corner. weight thickens the strokes, in
// parts of size, for small sizes where the thin handle would break up.
shape handset(double x0, double y0, double size, double weight = 0.0) {
    return [=](double x, double y) {
        const double u = (x - x0) / size, v = (y - y0) / size;
        // The handle: a quarter ring around a point near the top-right corner.
        const double cu = 0.77, cv = 0.23;
        const double r = std::hypot(u - cu, v - cv);
        const double angle = std::atan2(v - cv, cu - u); // 0 towards the left, pi/2 down
        if (r >= 0.52 - weight && r <= 0.64 + weight && angle >= 0.10 && angle <= 1.47)
            return true;
        // Earpiece and mouthpiece: fat rounded bars along the ring at its
        // ends, a little inside it, towards the face.
        auto cup = [&](double a) {
            const double ca = std::cos(a), sa = std::sin(a);
            const double mu = cu - 0.50 * ca, mv = cv + 0.50 * sa;
            return distance_to_segment(u, v, mu - 0.08 * sa, mv - 0.08 * ca, mu + 0.08 * sa,
                                       mv + 0.08 * ca) <= 0.13 + weight;
        };
        return cup(0.12) || cup(1.45);
    };
}

// The letters of "pandel", 5 columns by 9 rows: rows 0-6 above the base
// line, rows 7-8 the descender of p.
const std::array<std::array<const char *, 9>, 6> pandel_letters = {{
    {".....", ".....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."}, // p
    {".....", ".....", ".###.", "....#", ".####", "#...#", ".####", ".....", "....."}, // a
    {".....", ".....", "####.", "#...#", "#...#", "#...#", "#...#", ".....", "....."}, // n
    {"....#", "....#", ".####", "#...#", "#...#", "#...#", ".####", ".....", "....."}, // d
    {".....", ".....", ".###.", "#...#", "#####", "#....", ".####", ".....", "....."}, // e
    {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", "..##.", ".....", "....."}, // l
}};

// Draws "pandel" with each font pixel a scale x scale block, left edge x0,
// top of the tallest letters at row y0; returns nothing, the width is
// 6 letters x 6 columns x scale less the last gap.
void draw_pandel(picture &p, int x0, int y0, int scale, colour ink, colour shadow) {
    for (int pass = 0; pass < 2; ++pass) {
        const int offset = pass == 0 ? 1 : 0; // a one-pixel drop shadow first
        for (std::size_t l = 0; l < pandel_letters.size(); ++l)
            for (int row = 0; row < 9; ++row)
                for (int col = 0; col < 5; ++col) {
                    if (pandel_letters[l][static_cast<std::size_t>(row)][col] != '#')
                        continue;
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx) {
                            const int x =
                                x0 + (static_cast<int>(l) * 6 + col) * scale + dx + offset;
                            const int y = y0 + row * scale + dy + offset;
                            if (x >= 0 && x < p.width && y >= 0 && y < p.height)
                                p.at(x, y) = pass == 0 ? mix(p.at(x, y), shadow, 0.6) : ink;
                        }
                }
    }
}

// The light background shared by the wallpaper and the title bar: a pale
// blue sky at the top fading to near white, with a soft glow at the upper
// left. Text on it is black.
colour wallpaper_colour(int x, int row) {
    const colour top = hex(0xCFE0F0), bottom = hex(0xF5F8FC);
    colour c = mix(top, bottom, smoothstep(0.0, 1.0, row / double(screen_height - 1)));
    const double glow = std::exp(-(std::pow((x - 30) / 90.0, 2) + std::pow((row - 10) / 60.0, 2)));
    return mix(c, hex(0xFFFFFF), 0.35 * glow);
}

picture make_wallpaper() {
    picture p(screen_width, screen_height, 0, 0);
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; ++x)
            p.at(x, row) = wallpaper_colour(x, row);
    return p;
}

// The title bar is the top strip of the wallpaper with a hairline under it.
// It has to match the wallpaper: an icon slot that is cleared shows the
// wallpaper beneath, and must not stand out from the bar around it.
picture make_title() {
    picture p(screen_width, 18, 0, 0);
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; ++x)
            p.at(x, row) = wallpaper_colour(x, row);
    // The line fades out towards both ends.
    for (int x = 0; x < p.width; ++x) {
        const double edge = std::min(x, p.width - 1 - x) / 24.0;
        const double strength = smoothstep(0.0, 1.0, edge);
        p.at(x, 16) = mix(p.at(x, 16), hex(0x6F8CAB), strength);
        p.at(x, 17) = mix(p.at(x, 17), hex(0xFFFFFF), 0.7 * strength);
    }
    return p;
}

// A status icon on the title bar's own pixels at its slot, so that it looks
// drawn on the bar.
picture icon_on_title(const picture &title, int slot_x) {
    picture p(16, 16, slot_x, 0);
    for (int row = 0; row < 16; ++row)
        for (int x = 0; x < 16; ++x)
            p.at(x, row) = title.at(slot_x + x, row);
    return p;
}

picture make_mute(const picture &title) {
    picture p = icon_on_title(title, 144);
    const colour speaker = hex(0x34495E), cross = hex(0xD64541);
    fill(p, polygon({{1.0, 5.0}, {4.0, 5.0}, {4.0, 10.0}, {1.0, 10.0}}), speaker);
    fill(p, polygon({{4.0, 5.0}, {8.0, 1.5}, {8.0, 13.5}, {4.0, 10.0}}), speaker);
    // The strokes run through pixel centres, so the cross stays crisp.
    fill(p, capsule(10.5, 5.5, 14.5, 9.5, 0.65), cross);
    fill(p, capsule(10.5, 9.5, 14.5, 5.5, 0.65), cross);
    return p;
}

picture make_call(const picture &title) {
    picture p = icon_on_title(title, 128);
    fill(p, handset(0.5, 0.5, 15.0, 0.03), hex(0x1E9E57));
    return p;
}

picture make_startup() {
    picture p(screen_width, screen_height, 0, 0);
    const colour top = hex(0x0B1626), bottom = hex(0x1C3552);
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; ++x) {
            colour c = mix(top, bottom, row / double(screen_height - 1));
            // A faint light behind the emblem.
            const double glow =
                std::exp(-(std::pow((x - 80) / 46.0, 2) + std::pow((row - 44) / 40.0, 2)));
            p.at(x, row) = mix(c, hex(0x3A6EA5), 0.45 * glow);
        }
    fill(p, disc(80.0, 44.0, 24.5), hex(0x123A63));
    fill(p, disc(80.0, 44.0, 22.0), hex(0x2D8CE0));
    fill(p, handset(66.0, 30.0, 28.0), hex(0xFFFFFF));
    // "pandel": 6 letters of 5 columns and a gap, 3 pixels a dot.
    const int scale = 3;
    const int text_width = (6 * 6 - 1) * scale;
    draw_pandel(p, (screen_width - text_width) / 2, 80, scale, hex(0xEAF2FB), hex(0x000000));
    return p;
}

// 4 x 4 ordered dither thresholds: the panel keeps 6 bits a channel, and
// plain rounding would show bands across the gradients.
constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

std::uint8_t panel_byte(double v, int screen_x, int screen_row) {
    const double threshold = (bayer[screen_row & 3][screen_x & 3] + 0.5) / 16.0;
    int six = static_cast<int>(std::floor(std::clamp(v, 0.0, 1.0) * 63.0 + threshold));
    six = std::clamp(six, 0, 63);
    // The panel reads the top six bits; the low two repeat the top ones so
    // that the file also looks right on an 8-bit screen.
    return static_cast<std::uint8_t>(six << 2 | six >> 4);
}

void put_le(std::vector<std::uint8_t> &out, std::size_t offset, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> encode_bmp(const picture &p) {
    const std::uint32_t row_bytes = static_cast<std::uint32_t>(p.width) * 3;
    const std::uint32_t data_bytes = row_bytes * static_cast<std::uint32_t>(p.height);
    std::vector<std::uint8_t> out(54 + data_bytes, 0);
    out[0] = 'B';
    out[1] = 'M';
    put_le(out, 2, 54 + data_bytes, 4); // file size
    put_le(out, 10, 54, 4);             // pixel data offset
    put_le(out, 14, 40, 4);             // BITMAPINFOHEADER
    put_le(out, 18, static_cast<std::uint32_t>(p.width), 4);
    put_le(out, 22, static_cast<std::uint32_t>(p.height), 4); // positive
    put_le(out, 26, 1, 2);                                    // planes
    put_le(out, 28, 24, 2);                                   // bits per pixel
    put_le(out, 30, 0, 4);                                    // BI_RGB
    put_le(out, 34, data_bytes, 4);
    put_le(out, 38, 2835, 4); // 72 dpi
    put_le(out, 42, 2835, 4);
    // Colours used (46) and important (50) stay 0: no colour table.
    // Rows of 160 or 16 pixels are multiples of 4 bytes, so no row padding.
    std::size_t at = 54;
    for (int row = 0; row < p.height; ++row)
        for (int x = 0; x < p.width; ++x) {
            const colour &c = p.at(x, row);
            const int sx = p.screen_x + x, srow = p.screen_row + row;
            out[at++] = panel_byte(c.b, sx, srow);
            out[at++] = panel_byte(c.g, sx, srow);
            out[at++] = panel_byte(c.r, sx, srow);
        }
    return out;
}

bool write_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    if (!pandel::tools::write_whole_file(path, bytes)) {
        std::fprintf(stderr, "pandel-make-icons: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pandel-make-icons <output directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const picture title = make_title();
    const struct {
        const char *name;
        picture image;
    } files[] = {
        {"startup.bmp", make_startup()}, {"wallpaper.bmp", make_wallpaper()}, {"title.bmp", title},
        {"mute.bmp", make_mute(title)},  {"call.bmp", make_call(title)},
    };
    for (const auto &f : files)
        if (!write_file(dir + "/" + f.name, encode_bmp(f.image)))
            return 1;
    return 0;
}
