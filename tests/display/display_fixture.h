// What the display tests share: a clean display state with the panel open on
// the virtual devices, a root window holding a picture in which every
// position has its own colour, and readers that work out the expected panel
// bytes from the frame layout (top row first, 3 bytes per pixel, 6 bits per
// channel) and the glyph layout (MSB = leftmost pixel).
#pragma once

#include "display/font.h"
#include "display/window.h"
#include "tests/support/test_env.h"

#include <fcntl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace pandel::testing {

using rgb = std::array<int, 3>;

// The three frame bytes a colour word turns into.
inline rgb panel_colour(std::int32_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return {static_cast<int>((u >> 18) & 0x3F), static_cast<int>((u >> 10) & 0x3F),
            static_cast<int>((u >> 2) & 0x3F)};
}

inline std::size_t fb_offset(int x, int y) {
    return static_cast<std::size_t>(127 - y) * 480 + static_cast<std::size_t>(3 * x);
}

inline rgb fb_at(int x, int y) {
    const std::uint8_t *p = display_record().shadow_fb + fb_offset(x, y);
    return {p[0], p[1], p[2]};
}

// A byte the panel format never produces (its two high bits are 0), so any
// pixel still holding it was not written.
constexpr std::uint8_t untouched_byte = 0xAA;
inline const rgb untouched = {untouched_byte, untouched_byte, untouched_byte};

// The root picture: red = x mod 64, green = y mod 64, blue never 0, each
// shifted into the top six bits of its channel.
inline std::int32_t root_colour(int x, int y) {
    const int blue = 1 + x / 64 + 3 * (y / 64);
    return ((x % 64) << 18) | ((y % 64) << 10) | (blue << 2);
}

inline bool glyph_ink(const font_desc &font, unsigned char ch, int row, int column) {
    const int bpr = (font.width + 7) / 8;
    const std::uint8_t byte = font.data[(ch * font.height + row) * bpr + column / 8];
    return (byte >> (7 - column % 8)) & 1;
}

class display_test : public test_env {
  protected:
    display_test() {
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        devs->add_display_and_gpio();
        display_record().oled_fd = dev_open("/dev/glcd", O_RDWR);
        devs->clear_events();
    }

    // The root window of start-up, with the test picture in its pixels.
    void make_root() {
        display_record().root = create_window(0, 0, 160, 128, -1, -1, nullptr, "root", 0, 0);
        ASSERT_NE(display_record().root, nullptr);
        for (int r = 0; r < 128; ++r)
            for (int c = 0; c < 160; ++c)
                display_record().root->pixels[r * 160 + c] = root_colour(c, 127 - r);
    }

    // Checks one drawn line: cells of font at x0 + i * width on rows
    // top - height + 1 .. top, ink in `ink`, clear pixels from `paper`
    // (a function of the screen position); positions off the panel skipped.
    template <typename Paper>
    void expect_line(const font_desc &font, const std::string &cells, int x0, int top, rgb ink,
                     Paper paper) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            for (int row = 0; row < font.height; ++row)
                for (int col = 0; col < font.width; ++col) {
                    const int x = x0 + static_cast<int>(i) * font.width + col;
                    const int y = top - row;
                    if (x < 0 || x > 159 || y < 0 || y > 127)
                        continue;
                    const bool on = glyph_ink(font, static_cast<unsigned char>(cells[i]), row, col);
                    ASSERT_EQ(fb_at(x, y), on ? ink : paper(x, y))
                        << "cell " << i << " row " << row << " column " << col << " at (" << x
                        << ", " << y << ")";
                }
    }

    static rgb root_paper(int x, int y) { return panel_colour(root_colour(x, y)); }
};

} // namespace pandel::testing
