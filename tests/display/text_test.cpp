#include "tests/display/display_fixture.h"

#include <string>
#include <vector>

namespace pandel::testing {
namespace {

using text_test = display_test;

text_line make_line(const font_desc &font, const std::string &chars, int len = -1,
                    std::int32_t style = STYLE_PLAIN, std::int32_t align_left = 0) {
    text_line line{};
    line.len = len < 0 ? static_cast<std::int32_t>(chars.size()) : len;
    line.style = style;
    line.align_left = align_left;
    line.font = &font;
    std::memcpy(line.chars, chars.data(), std::min<std::size_t>(chars.size(), 63));
    return line;
}

// A list of the given lines and its end mark.
std::vector<text_line> list_of(std::vector<text_line> lines) {
    lines.push_back(text_line{});
    return lines;
}

const rgb black = {0, 0, 0};
const rgb white = {63, 63, 63};

TEST(fonts, tables_are_the_three_console_fonts) {
    const struct {
        const font_desc *font;
        const font_desc *descriptor;
        const char *name;
        int width, height;
        const std::uint8_t *table;
        std::size_t size;
    } cases[] = {
        {small_font, &font_vga_6x11, "ProFont6x11", 6, 11, fontdata_6x11, sizeof fontdata_6x11},
        {middle_font, &font_sun_8x16, "SUN8x16", 8, 16, fontdata_sun8x16, sizeof fontdata_sun8x16},
        {large_font, &font_sun_12x22, "SUN12x22", 12, 22, fontdata_sun12x22,
         sizeof fontdata_sun12x22},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.font, c.descriptor);
        EXPECT_STREQ(c.font->name, c.name);
        EXPECT_EQ(c.font->width, c.width);
        EXPECT_EQ(c.font->height, c.height);
        EXPECT_EQ(c.font->data, c.table);
        EXPECT_EQ(c.size, 256u * c.height * ((c.width + 7) / 8)) << c.name;
        // Glyph 0 is blank; 'A' and '#' are not.
        const std::size_t glyph = c.size / 256;
        for (std::size_t i = 0; i < glyph; ++i)
            EXPECT_EQ(c.table[i], 0) << c.name;
        for (unsigned char ch : {'A', '#'}) {
            int ink = 0;
            for (int r = 0; r < c.height; ++r)
                for (int col = 0; col < c.width; ++col)
                    ink += glyph_ink(*c.font, ch, r, col);
            EXPECT_GT(ink, 0) << c.name << " " << ch;
        }
    }
}

TEST_F(text_test, font2window_takes_ink_background_or_backdrop) {
    make_root();
    for (const font_desc *font : {small_font, middle_font, large_font}) {
        for (unsigned char ch :
             {static_cast<unsigned char>('A'), static_cast<unsigned char>(0xE9)}) {
            // Opaque cell: ink in fg, the rest bg.
            window *cell = create_window(30, 40, font->width, font->height, 0x00FF00, 0xFF0000,
                                         nullptr, "font", 0, 0);
            font2window(ch, cell, display_record().root, font);
            // Transparent cell: the rest shows the backdrop at the same place;
            // an fg of -1 is written as it is.
            window *clear_cell =
                create_window(30, 40, font->width, font->height, -1, -1, nullptr, "font", 0, 0);
            font2window(ch, clear_cell, display_record().root, font);
            for (int i = 0; i < font->height; ++i)
                for (int j = 0; j < font->width; ++j) {
                    const bool ink = glyph_ink(*font, ch, i, j);
                    const int at = i * font->width + j;
                    ASSERT_EQ(cell->pixels[at], ink ? 0xFF0000 : 0x00FF00) << font->name;
                    ASSERT_EQ(clear_cell->pixels[at],
                              ink ? -1 : root_colour(30 + j, 40 + font->height - 1 - i))
                        << font->name << " " << int(ch) << " " << i << "," << j;
                }
            destroy_window(cell);
            destroy_window(clear_cell);
        }
    }
    // A cell of the wrong size is left alone.
    window *odd = create_window(0, 0, 7, 11, 0, 0xFFFFFF, nullptr, "font", 0, 0);
    font2window('A', odd, display_record().root, small_font);
    for (int i = 0; i < 77; ++i)
        EXPECT_EQ(odd->pixels[i], 0);
    destroy_window(odd);
}

TEST_F(text_test, lines_are_centred_in_the_window) {
    make_root();
    const struct {
        const font_desc *font;
        std::string text;
        int x0;
    } cases[] = {
        {middle_font, "ABCDE", 60},
        {small_font, "ABCDEFG", 59},
        {small_font, std::string(27, 'W'), -1}, // (160 - 162) / 2: one column off the panel
        {large_font, "Reset Failed", 8},
        {middle_font, "Factory Reset", 28},
        {large_font, "\xE9t\xE9", 62}, // glyph 233, not a negative index
    };
    for (const auto &c : cases) {
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        window *w =
            create_window(0, 20, 160, c.font->height, -1, 0, display_record().root, "disp", 0, 0);
        const auto lines = list_of({make_line(*c.font, c.text)});
        draw_lines(lines.data(), w);
        destroy_window(w);
        expect_line(*c.font, c.text, c.x0, 20 + c.font->height - 1, black, root_paper);
        // Left of the line, and everything outside the window, is as before.
        for (int x = 0; x < c.x0; ++x)
            ASSERT_EQ(fb_at(x, 25), root_paper(x, 25));
        for (int x = 0; x < 160; ++x) {
            ASSERT_EQ(fb_at(x, 19), untouched);
            ASSERT_EQ(fb_at(x, 20 + c.font->height), untouched);
        }
    }
}

// The window is filled with reversed cells so that every drawn row is black
// or white and every other row shows the root picture.
TEST_F(text_test, spare_rows_go_one_third_above_and_two_thirds_below) {
    make_root();
    const struct {
        int y, height;
        std::vector<const font_desc *> fonts;
        int first_top;
    } cases[] = {
        {0, 94, {middle_font, middle_font, large_font}, 93 - 13},
        {50, 20, {large_font}, 69},        // margin (20 - 22) / 3 = 0
        {50, 10, {large_font}, 59 + 4},    // margin -4: starts above the window
        {100, 18, {middle_font}, 117 - 0}, // margin 2 / 3 = 0
        {30, 40, {small_font, small_font}, 69 - 6},
    };
    for (const auto &c : cases) {
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        window *w =
            create_window(0, c.y, 160, c.height, -1, 0, display_record().root, "disp", 0, 0);
        std::vector<text_line> lines;
        for (const font_desc *f : c.fonts)
            lines.push_back(make_line(*f, "Hg", -1, STYLE_REVERSE));
        lines = list_of(lines);
        draw_lines(lines.data(), w);
        destroy_window(w);
        int top = c.first_top;
        int lowest = top;
        for (const font_desc *f : c.fonts) {
            const int x0 = (160 - 2 * f->width) / 2;
            expect_line(*f, "Hg", x0, top, white, [](int, int) { return rgb{0, 0, 0}; });
            // Just outside the cells, the window shows root.
            if (top - f->height + 1 >= c.y) {
                EXPECT_EQ(fb_at(x0 - 1, top), root_paper(x0 - 1, top));
            }
            top -= f->height;
            lowest = top + 1;
        }
        // Rows of the window above the first line show root; below the window
        // only the lines' own cells were written.
        for (int y = c.first_top + 1; y < c.y + c.height; ++y)
            EXPECT_EQ(fb_at(80, y), root_paper(80, y)) << y;
        for (int y = 0; y < std::min(lowest, c.y); ++y)
            EXPECT_EQ(fb_at(80, y), untouched) << y;
        if (c.first_top > c.y + c.height - 1) {
            EXPECT_EQ(fb_at(0, c.first_top), untouched);
        }
    }
}

TEST_F(text_test, styles_alignment_and_extra_cells) {
    make_root();
    window *wallpaper_area =
        create_window(30, 0, 100, 40, -1, 0, display_record().root, "disp", 0, 0);
    window *strip =
        create_window(0, 50, 160, 16, 0, 0xFFFFFF, display_record().root, "notify", 0, 0);

    // Reversed on the wallpaper: white on black; seven cells for a five-letter
    // word, the two extra ones blank (black).
    auto lines = list_of({make_line(*middle_font, "Hello", 7, STYLE_REVERSE)});
    draw_lines(lines.data(), wallpaper_area);
    const int x0 = 30 + (100 - 56) / 2;
    const int top = 39 - (40 - 16) / 3;
    expect_line(*middle_font, std::string("Hello\0\0", 7), x0, top, white, [](int, int) {
        return rgb{0, 0, 0};
    });
    EXPECT_EQ(fb_at(x0 - 1, top), root_paper(x0 - 1, top));
    EXPECT_EQ(fb_at(x0 + 56, top), root_paper(x0 + 56, top));

    // STYLE_F is drawn like a plain line: black on the wallpaper.
    lines = list_of({make_line(*middle_font, "Hello", -1, STYLE_F)});
    draw_lines(lines.data(), wallpaper_area);
    expect_line(*middle_font, "Hello", 30 + (100 - 40) / 2, top, black, root_paper);

    // align_left starts at the panel's edge, left of the window itself.
    lines = list_of({make_line(*small_font, "left", -1, STYLE_PLAIN, 1)});
    draw_lines(lines.data(), wallpaper_area);
    expect_line(*small_font, "left", 0, 39 - (40 - 11) / 3, black, root_paper);

    // On the white-on-black strip a reversed line looks like a plain one.
    for (std::int32_t style : {STYLE_REVERSE, STYLE_PLAIN}) {
        lines = list_of({make_line(*middle_font, "Menu", -1, style)});
        draw_lines(lines.data(), strip);
        expect_line(*middle_font, "Menu", 64, 65, white, [](int, int) { return rgb{0, 0, 0}; });
    }
    destroy_window(wallpaper_area);
    destroy_window(strip);
}

TEST_F(text_test, draw_lines_in_window_ignores_alignment_and_style) {
    make_root();
    // A title-like window that is its own backdrop.
    window *title = create_window(0, 110, 160, 18, -1, 0, nullptr, "title", 0, 1);
    for (int i = 0; i < 160 * 18; ++i)
        title->pixels[i] = 0x00FC00 | (i % 160) << 2;
    auto lines = list_of({make_line(*middle_font, "Extension 100", -1, STYLE_REVERSE, 1)});
    draw_lines_in_window(lines.data(), title);
    // Centred at (160 - 104) / 2, black on the title's own picture, margin 0.
    expect_line(*middle_font, "Extension 100", 28, 127, black, [](int x, int y) {
        const int i = (127 - y) * 160 + x;
        return panel_colour(0x00FC00 | (i % 160) << 2);
    });
    destroy_window(title);
}

TEST_F(text_test, an_empty_list_only_repaints_the_backdrop) {
    make_root();
    window *w = create_window(10, 10, 20, 20, -1, 0, display_record().root, "disp", 0, 0);
    const text_line end_mark{};
    draw_lines(&end_mark, w);
    destroy_window(w);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) {
            const bool inside = x >= 10 && x < 30 && y >= 10 && y < 30;
            ASSERT_EQ(fb_at(x, y), inside ? root_paper(x, y) : untouched);
        }
}

TEST_F(text_test, lines_that_do_not_fit_stay_inside_the_frame) {
    make_root();
    // Eight large lines of 30 characters in a window 15 rows high at the top
    // of the panel: cells fall off every edge.
    std::vector<text_line> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back(make_line(*large_font, std::string(30, static_cast<char>('A' + i))));
    lines = list_of(lines);
    window *w = create_window(0, 113, 160, 15, -1, 0, display_record().root, "disp", 0, 0);
    draw_lines(lines.data(), w);
    destroy_window(w);
    // margin (15 - 176) / 3 = -53: the lines' tops are 180, 158, 136, 114,
    // ..., 26; the third line is the first to reach the panel.
    const int x0 = (160 - 360) / 2;
    expect_line(*large_font, std::string(30, 'C'), x0, 136, black, root_paper);
    expect_line(*large_font, std::string(30, 'D'), x0, 114, black, root_paper);
    expect_line(*large_font, std::string(30, 'H'), x0, 26, black, root_paper);
    for (int x = 0; x < 160; ++x)
        ASSERT_EQ(fb_at(x, 4), untouched);
}

} // namespace
} // namespace pandel::testing
