// The pictures that pandel-make-icons draws at build time, checked in the
// form the loader reads and on the furniture they are made for.
#include "tests/display/furniture_fixture.h"

#include <fstream>
#include <sstream>

#ifndef PANDEL_ICON_DIR
#error "PANDEL_ICON_DIR names the directory of the generated pictures"
#endif

namespace pandel::testing {
namespace {

std::string generated(const std::string &name) {
    std::ifstream in(std::string(PANDEL_ICON_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint32_t le(const std::string &b, std::size_t offset, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[offset + i])) << (8 * i);
    return v;
}

// 0..255 luma of a panel pixel, as an 8-bit screen would show it.
double luma(rgb p) {
    auto widen = [](int v) { return v << 2 | v >> 4; };
    return 0.299 * widen(p[0]) + 0.587 * widen(p[1]) + 0.114 * widen(p[2]);
}

class icons_test : public furniture_test {
  protected:
    icons_test() {
        for (const char *name :
             {"startup.bmp", "wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"})
            write_file(std::string("/usr/etc/icon/") + name, generated(name));
    }
};

TEST_F(icons_test, every_picture_is_an_uncompressed_24_bit_bmp_of_its_window_size) {
    const struct {
        const char *name;
        std::uint32_t width, height;
    } pictures[] = {
        {"startup.bmp", 160, 128}, {"wallpaper.bmp", 160, 128}, {"title.bmp", 160, 18},
        {"mute.bmp", 16, 16},      {"call.bmp", 16, 16},
    };
    for (const auto &p : pictures) {
        SCOPED_TRACE(p.name);
        const std::string b = generated(p.name);
        const std::size_t data = std::size_t{p.width} * p.height * 3;
        ASSERT_EQ(b.size(), 54 + data);
        EXPECT_EQ(b.substr(0, 2), "BM");
        EXPECT_EQ(le(b, 2, 4), 54 + data); // file size
        EXPECT_EQ(le(b, 10, 4), 54u);      // pixel data offset
        EXPECT_EQ(le(b, 14, 4), 40u);      // BITMAPINFOHEADER
        EXPECT_EQ(le(b, 18, 4), p.width);
        EXPECT_EQ(le(b, 22, 4), p.height); // positive
        EXPECT_EQ(le(b, 28, 2), 24u);      // bits per pixel
        EXPECT_EQ(le(b, 30, 4), 0u);       // BI_RGB
        EXPECT_EQ(le(b, 46, 4), 0u);       // no colour table

        bmp_info info{};
        ASSERT_EQ(getBMPdata(&info, (std::string("/usr/etc/icon/") + p.name).c_str()), 0);
        EXPECT_EQ(info.pixel_count, data);
        std::free(info.pixel_bytes);
    }
}

TEST_F(icons_test, start_up_shows_the_start_up_picture) {
    nb_windows_init();
    const std::string b = generated("startup.bmp");
    // The first stored row is the panel's top row; the panel keeps the top
    // six bits of each byte.
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) {
            const std::size_t at = 54 + 3 * (static_cast<std::size_t>(127 - y) * 160 + x);
            const rgb want = {static_cast<std::uint8_t>(b[at + 2]) >> 2,
                              static_cast<std::uint8_t>(b[at + 1]) >> 2,
                              static_cast<std::uint8_t>(b[at]) >> 2};
            const std::uint8_t *p = devs->last_frame().data() + fb_offset(x, y);
            ASSERT_EQ((rgb{p[0], p[1], p[2]}), want) << "(" << x << ", " << y << ")";
        }
}

TEST_F(icons_test, black_text_stays_readable_on_the_wallpaper_and_the_title) {
    nb_windows_init();
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root);
    pandel_load_title();
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) {
            // The hairline under the title text is darker by design.
            if (y == 111)
                continue;
            ASSERT_GT(luma(fb_at(x, y)), 180.0) << "(" << x << ", " << y << ")";
        }
}

TEST_F(icons_test, the_title_hairline_lies_at_its_bottom_edge) {
    nb_windows_init();
    pandel_load_title();
    // The darkest row of the bar is the line just above the disp area.
    int darkest = -1;
    double least = 1e9;
    for (int y = 110; y < 128; ++y) {
        double sum = 0;
        for (int x = 40; x < 120; ++x)
            sum += luma(fb_at(x, y));
        if (sum < least) {
            least = sum;
            darkest = y;
        }
    }
    EXPECT_EQ(darkest, 111);
}

TEST_F(icons_test, status_icons_sit_on_the_bar_and_leave_it_unmarked_when_cleared) {
    nb_windows_init();
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root);
    pandel_load_title();
    std::vector<std::uint8_t> bar(display_record().shadow_fb,
                                  display_record().shadow_fb + shadow_fb_size);
    auto bar_at = [&](int x, int y) {
        const std::uint8_t *p = bar.data() + fb_offset(x, y);
        return rgb{p[0], p[1], p[2]};
    };

    const struct {
        const char *path;
        window *slot;
        int x;
    } icons[] = {
        {"/usr/etc/icon/mute.bmp", nb_windows().mute_window, 144},
        {"/usr/etc/icon/call.bmp", nb_windows().pending_window, 128},
    };
    for (const auto &icon : icons) {
        SCOPED_TRACE(icon.path);
        load_image_to_window(icon.path, icon.slot);
        // The icon is drawn: some pixel differs from the bar ...
        int changed = 0;
        for (int y = 112; y < 128; ++y)
            for (int x = icon.x; x < icon.x + 16; ++x)
                changed += fb_at(x, y) != bar_at(x, y);
        EXPECT_GT(changed, 20);
        // ... but its corners are the bar's own pixels.
        for (int x : {icon.x, icon.x + 15})
            for (int y : {112, 127})
                EXPECT_EQ(fb_at(x, y), bar_at(x, y)) << "(" << x << ", " << y << ")";

        // Clearing repaints the slot from the wallpaper, which matches the bar.
        clear_window(icon.slot);
        for (int y = 112; y < 128; ++y)
            for (int x = icon.x; x < icon.x + 16; ++x)
                ASSERT_EQ(fb_at(x, y), bar_at(x, y)) << "(" << x << ", " << y << ")";
    }
}

} // namespace
} // namespace pandel::testing
