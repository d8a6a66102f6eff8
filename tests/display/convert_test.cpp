// Every way colour words become frame bytes (portable, SSSE3, AVX2, NEON),
// each forced in turn where the processor can run it: runs of every length
// the loops treat apart, clipped and not, against a per-pixel reference; a
// picture's bytes into colour words; and random screens drawn by each path
// against the portable loops, byte for byte. The test command also runs
// this program under emulated processors that lack the faster paths, and
// PANDEL_CONVERSION_PATH_MEANT says which path such a run must take.
#include "display/convert.h"
#include "tests/display/display_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace pandel {
// gtest names a path in its messages by this.
void PrintTo(conversion_path path, std::ostream *out) {
    *out << conversion_path_name(path);
}
} // namespace pandel

namespace pandel::testing {
namespace {

constexpr conversion_path every_path[] = {conversion_path::portable, conversion_path::ssse3,
                                          conversion_path::avx2, conversion_path::neon};

TEST(conversion_path_test, the_path_in_use_is_the_one_this_run_is_for) {
    const char *meant = std::getenv("PANDEL_CONVERSION_PATH_MEANT");
    if (meant == nullptr)
        GTEST_SKIP() << "no emulated processor named: this machine takes what it offers";
    EXPECT_STREQ(conversion_path_name(conversion_path_in_use()), meant);
    // Nothing faster than the path meant may run here (AVX2 comes with
    // SSSE3).
    const std::string path = meant;
    for (conversion_path p : every_path) {
        const std::string name = conversion_path_name(p);
        if (name != path && name != "portable" && !(name == "ssse3" && path == "avx2")) {
            EXPECT_FALSE(conversion_path_runs_here(p)) << name;
        }
    }
}

TEST(conversion_path_test, a_path_the_processor_lacks_is_refused_and_nothing_changes) {
    const conversion_path before = conversion_path_in_use();
    for (conversion_path p : every_path) {
        if (conversion_path_runs_here(p))
            continue;
        EXPECT_FALSE(use_conversion_path(p)) << conversion_path_name(p);
        EXPECT_EQ(conversion_path_in_use(), before);
    }
    EXPECT_TRUE(use_conversion_path(conversion_path::portable));
    EXPECT_EQ(conversion_path_in_use(), conversion_path::portable);
}

class convert_test : public display_test, public ::testing::WithParamInterface<conversion_path> {
  protected:
    void SetUp() override {
        if (!use_conversion_path(GetParam()))
            GTEST_SKIP() << conversion_path_name(GetParam()) << " does not run here";
    }

    std::mt19937 rng{20261225};

    // Any 32-bit word: colours with the top byte set (-1, -2, ...) reach the
    // frame too.
    std::int32_t random_word() { return static_cast<std::int32_t>(rng()); }
};

enum class clip { none, right, left };

struct run_case {
    int visible; // columns that reach the panel
    clip edge;
};

std::string describe(const run_case &c) {
    static const char *const edges[] = {"unclipped", "clipped at the right edge",
                                        "clipped at the left edge"};
    return std::to_string(c.visible) + " columns, " + edges[static_cast<int>(c.edge)];
}

// The lengths the loops treat apart: below and at 4, 8, 16 and 32 pixels,
// one past them, and a whole panel row (three of them back to back make one
// run when the window is 160 wide).
std::vector<run_case> run_cases() {
    std::vector<run_case> cases;
    for (int n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 160})
        for (clip e : {clip::none, clip::right, clip::left})
            cases.push_back({n, e});
    return cases;
}

TEST_P(convert_test, every_run_length_gives_the_bytes_of_each_pixel) {
    constexpr int height = 3;
    constexpr int off_panel = 5; // columns of a clipped window beyond the edge
    constexpr int bottom = 40;
    for (const run_case &c : run_cases()) {
        const int width = c.edge == clip::none ? c.visible : c.visible + off_panel;
        const int x = c.edge == clip::none    ? (160 - c.visible) / 2
                      : c.edge == clip::right ? 160 - c.visible
                                              : -off_panel;
        window *w = create_window(x, bottom, width, height, 0, 0, nullptr, "run", 0, 0);
        ASSERT_NE(w, nullptr);
        for (int i = 0; i < width * height; ++i)
            w->pixels[i] = random_word();

        std::vector<std::uint8_t> expected(sizeof display_record().shadow_fb, untouched_byte);
        for (int r = 0; r < height; ++r)
            for (int col = 0; col < width; ++col) {
                const int sx = x + col;
                if (sx < 0 || sx > 159)
                    continue;
                const rgb bytes = panel_colour(w->pixels[r * width + col]);
                const std::size_t at = fb_offset(sx, bottom + height - 1 - r);
                for (int k = 0; k < 3; ++k)
                    expected[at + k] = static_cast<std::uint8_t>(bytes[k]);
            }
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        show_window(w);
        destroy_window(w);
        const std::uint8_t *fb = display_record().shadow_fb;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(fb[i], expected[i]) << describe(c) << ": frame byte " << i << " (x "
                                          << (i % 480) / 3 << ", y " << 127 - i / 480 << ")";
    }
}

TEST_P(convert_test, every_picture_length_gives_the_word_of_each_pixel) {
    for (int count : {1, 7, 8, 15, 16, 17, 31, 32, 33, 160, 320}) {
        const int width = count > 160 ? 160 : count;
        window *w = create_window(0, 0, width, count / width, 0, 0, nullptr, "picture", 0, 1);
        ASSERT_NE(w, nullptr);
        std::vector<std::uint8_t> bytes(3 * static_cast<std::size_t>(count));
        for (std::uint8_t &b : bytes)
            b = static_cast<std::uint8_t>(rng());
        w->image_data = bytes.data();
        bm2sync(w);
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(w->pixels[i], bytes[3 * i] | bytes[3 * i + 1] << 8 | bytes[3 * i + 2] << 16)
                << count << " pixels: pixel " << i;
        destroy_window(w);
    }
}

// Random screens: markup, menus, pictures and windows of every kind of
// backdrop, some partly off the panel, over a random root picture.
class random_screens {
  public:
    explicit random_screens(unsigned seed) : rng_(seed) {}

    void draw_one() {
        paint_root();
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        const std::string shown = word(pick(0, 12));
        if (pick(0, 3) == 0)
            show_menu(menu().c_str(), pick(0, 1) ? shown.c_str() : nullptr);
        else
            show_string(screen().c_str(), shown.c_str(), pick(0, 1));
        for (int i = pick(0, 4); i > 0; --i)
            draw_window();
    }

  private:
    std::mt19937 rng_;

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    std::int32_t colour() { return pick(0, 5) == 0 ? -1 : pick(0, 0xFFFFFF); }

    std::string word(int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += static_cast<char>(pick(0x20, 0x7E));
        return s;
    }

    std::string screen() {
        static const char *const prefixes[] = {"<L", "<M", "<S", ""};
        std::string text = "disp\n";
        for (int i = pick(0, 8); i > 0; --i)
            text += prefixes[pick(0, 3)] + word(pick(0, 30)) + (pick(0, 5) == 0 ? "<i" : "") + "\n";
        if (pick(0, 1)) {
            text += "notify\n";
            for (int i = pick(1, 3); i > 0; --i)
                text += prefixes[pick(0, 3)] + word(pick(0, 30)) + "\n";
        }
        return text;
    }

    std::string menu() {
        static const char *const prefixes[] = {"<Z", "<R", "<F", "<Z<R", ""};
        std::string text;
        for (int i = pick(1, 9); i > 0; --i)
            text += prefixes[pick(0, 4)] + word(pick(0, 30)) + "\n";
        return text;
    }

    void paint_root() {
        window *root = display_record().root;
        // Blocks of one colour and runs of noise, so that both fills and
        // conversions of every length meet the root's rows.
        for (int i = 0; i < 160 * 128;) {
            const int n = std::min(pick(1, 200), 160 * 128 - i);
            const bool noise = pick(0, 1);
            const std::int32_t c = colour();
            for (int k = 0; k < n; ++k, ++i)
                root->pixels[i] = noise ? static_cast<std::int32_t>(rng_()) : c;
        }
    }

    void draw_window() {
        const int x = pick(-20, 170), y = pick(-20, 140);
        const int width = pick(1, 170), height = pick(1, 60);
        const int kind = pick(0, 2); // its own picture, transparent, one colour
        window *w = create_window(x, y, width, height, kind == 1 ? -1 : colour(), colour(), nullptr,
                                  "random", 0, kind == 0 ? 1 : 0);
        if (w == nullptr)
            return;
        std::vector<std::uint8_t> bytes(3 * static_cast<std::size_t>(width) * height);
        for (std::uint8_t &b : bytes)
            b = static_cast<std::uint8_t>(rng_());
        w->image_data = bytes.data();
        bm2sync(w);
        w->image_data = nullptr;
        // clear_window paints only windows wholly on the panel.
        const bool on_panel = x >= 0 && y >= 0 && x + width <= 160 && y + height <= 128;
        if (pick(0, 1) || !on_panel) {
            show_window(w);
        } else {
            text_line lines[3] = {};
            for (int i = 0; i < 2; ++i) {
                const std::string s = word(pick(1, 20));
                lines[i].len = static_cast<std::int32_t>(s.size());
                lines[i].align_left = pick(0, 1);
                lines[i].style = pick(0, 2);
                lines[i].font = i == 0 ? small_font : large_font;
                std::memcpy(lines[i].chars, s.data(), s.size());
            }
            draw_lines(lines, w);
        }
        destroy_window(w);
    }
};

TEST_P(convert_test, random_screens_give_the_frames_of_the_portable_loops) {
    if (GetParam() == conversion_path::portable)
        GTEST_SKIP() << "the reference itself; the run lengths check it pixel by pixel";
    // Every menu writes its frame; none need be kept.
    devs->keep_events = false;
    make_root();
    constexpr std::size_t screens = 150;
    std::vector<std::vector<std::uint8_t>> frames;
    auto draw_all = [&](conversion_path path) {
        ASSERT_TRUE(use_conversion_path(path));
        display_record().notify_height = 0;
        random_screens gen(4242);
        for (std::size_t s = 0; s < screens; ++s) {
            gen.draw_one();
            frames.emplace_back(std::begin(display_record().shadow_fb),
                                std::end(display_record().shadow_fb));
        }
    };
    draw_all(conversion_path::portable);
    draw_all(GetParam());
    for (std::size_t s = 0; s < screens; ++s) {
        const auto &reference = frames[s];
        const auto &got = frames[screens + s];
        const auto diff = std::mismatch(reference.begin(), reference.end(), got.begin());
        ASSERT_TRUE(diff.first == reference.end())
            << "screen " << s << ": frame byte " << diff.first - reference.begin();
    }
}

INSTANTIATE_TEST_SUITE_P(every_path, convert_test, ::testing::ValuesIn(every_path),
                         [](const ::testing::TestParamInfo<conversion_path> &param) {
                             return std::string(conversion_path_name(param.param));
                         });

} // namespace
} // namespace pandel::testing
