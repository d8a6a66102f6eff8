#include "tests/display/display_fixture.h"

#include <string>
#include <vector>

namespace pandel::testing {
namespace {

const rgb black = {0, 0, 0};
const rgb white = {63, 63, 63};

int title_draws = 0;
void count_title_draw() {
    ++title_draws;
}

class markup_test : public display_test {
  protected:
    markup_test() {
        title_draws = 0;
        make_root();
        display_record().title_drawer = count_title_draw;
    }

    // The text in a heap block of exactly its size, so that reading past
    // its end is caught by the sanitizer build.
    void show(const std::string &text, const char *input = nullptr, int full = 0) {
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back('\0');
        show_string(exact.data(), input, full);
    }

    void menu(const std::string &text, const char *input = nullptr) {
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back('\0');
        ::testing::internal::CaptureStderr();
        show_menu(exact.data(), input);
        menu_stderr = ::testing::internal::GetCapturedStderr();
    }

    // Rows lo..hi across the panel show the root picture.
    void expect_root_rows(int lo, int hi) {
        for (int y = lo; y <= hi; ++y)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(fb_at(x, y), root_paper(x, y)) << "(" << x << ", " << y << ")";
    }
    void expect_untouched_rows(int lo, int hi) {
        for (int y = lo; y <= hi; ++y)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(fb_at(x, y), untouched) << "(" << x << ", " << y << ")";
    }
    // Rows lo..hi show the root picture outside the rectangle of a line.
    void expect_root_around(int lo, int hi, int x0, int x1, int line_lo, int line_hi) {
        for (int y = lo; y <= hi; ++y)
            for (int x = 0; x < 160; ++x)
                if (y < line_lo || y > line_hi || x < x0 || x > x1) {
                    ASSERT_EQ(fb_at(x, y), root_paper(x, y)) << "(" << x << ", " << y << ")";
                }
    }

    std::string menu_stderr;
};

// Where the disp line goes: centred in the rows its screen leaves it, a
// third of the spare rows above and below it. The area is the panel under
// the title bar, all of it full-screen, and above a notify strip, the one
// drawn with it or one drawn before.
struct layout {
    const char *name;
    struct {
        const char *before; // a screen shown first, then the frame cleared; or null
        const char *text;
        int full;
    } shown;
    struct {
        int title_draws;
        int notify_height;       // the strip's rows, 0 without one
        const char *notify_line; // its first line, in the small font; or null
    } furniture;
    struct {
        const font_desc *const *font;
        const char *chars;
        int x0, x1, lo, hi; // its rectangle
    } line;
    struct {
        int lo, hi;
    } area;
    std::vector<std::pair<int, int>> untouched; // rows nothing was drawn on
};

void PrintTo(const layout &l, std::ostream *out) {
    *out << l.name;
}

class markup_layout_test : public markup_test, public ::testing::WithParamInterface<layout> {};

TEST_P(markup_layout_test, places_the_disp_line_in_its_area) {
    const layout &l = GetParam();
    if (l.shown.before) {
        show(l.shown.before);
        std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
        title_draws = 0;
    }
    show(l.shown.text, nullptr, l.shown.full);
    EXPECT_EQ(title_draws, l.furniture.title_draws);
    EXPECT_EQ(display_record().notify_height, l.furniture.notify_height);
    if (const char *notify = l.furniture.notify_line) {
        ASSERT_EQ(display_record().line_notify[0].len, std::strlen(notify));
        EXPECT_STREQ(display_record().line_notify[0].chars, notify);
        EXPECT_EQ(display_record().line_notify[0].font, small_font);
        // The strip, all black: its line is a space.
        for (int y = 0; y < l.furniture.notify_height; ++y)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(fb_at(x, y), black) << "(" << x << ", " << y << ")";
    }
    ASSERT_EQ(display_record().line_disp[0].len, std::strlen(l.line.chars));
    EXPECT_STREQ(display_record().line_disp[0].chars, l.line.chars);
    EXPECT_EQ(display_record().line_disp[0].font, *l.line.font);
    EXPECT_EQ(display_record().line_disp[1].len, 0); // a blank line takes no record
    EXPECT_EQ(display_record().disp_window, nullptr);
    expect_line(**l.line.font, l.line.chars, l.line.x0, l.line.hi, black, root_paper);
    expect_root_around(l.area.lo, l.area.hi, l.line.x0, l.line.x1, l.line.lo, l.line.hi);
    for (const auto &[lo, hi] : l.untouched)
        expect_untouched_rows(lo, hi);
}

const layout layouts[] = {
    // Rows 0..109, margin (110 - 16) / 3 = 31: rows 63..78 from x = 28; 13
    // characters is not below 13, so the middle font.
    {"under_the_title",
     {nullptr, "disp\n<MFactory Reset\n", 0},
     {1, 0, nullptr},
     {&middle_font, "Factory Reset", 28, 131, 63, 78},
     {0, 109},
     {{110, 127}}},
    // No title: margin (128 - 16) / 3 = 37, rows 75..90.
    {"full_screen",
     {nullptr, "disp\n<MFactory Reset\n", 1},
     {0, 0, nullptr},
     {&middle_font, "Factory Reset", 28, 131, 75, 90},
     {0, 127},
     {}},
    // Rows 15..109, margin (95 - 22) / 3 = 24: rows 64..85 from x = 8.
    {"above_its_notify_strip",
     {nullptr, "disp\n<MReset Failed\n\nnotify\n<M \n", 0},
     {1, 15, " "},
     {&large_font, "Reset Failed", 8, 151, 64, 85},
     {15, 109},
     {{110, 127}}},
    // The strip of an earlier screen stays, and so does its place.
    {"above_an_earlier_strip",
     {"notify\n<Mone\n", "disp\n<Mx\n", 0},
     {1, 15, nullptr},
     {&large_font, "x", 74, 85, 64, 85},
     {15, 109},
     {{0, 14}, {110, 127}}},
};

INSTANTIATE_TEST_SUITE_P(markup_test, markup_layout_test, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout> &row) {
                             return row.param.name;
                         });

TEST_F(markup_test, the_notify_line_is_drawn_white_on_black) {
    show("notify\n<Mab\n<Lcd\n");
    // Two lines: 28 rows, margin (28 - 22) / 3 = 2, so rows 15..25 and 4..14.
    EXPECT_EQ(display_record().notify_height, 28);
    auto paper = [](int, int) { return rgb{0, 0, 0}; };
    expect_line(*small_font, "ab", 74, 25, white, paper);
    expect_line(*small_font, "cd", 74, 14, white, paper);
    // Only the strip: no title, no disp area.
    EXPECT_EQ(title_draws, 0);
    expect_untouched_rows(28, 127);
}

TEST_F(markup_test, the_font_follows_the_length_not_the_prefix) {
    const struct {
        std::string text;
        const font_desc *font;
    } cases[] = {
        {"<S" + std::string(1, 'a'), large_font},   {"<S" + std::string(12, 'a'), large_font},
        {"<L" + std::string(13, 'a'), middle_font}, {"<L" + std::string(19, 'a'), middle_font},
        {"<L" + std::string(20, 'a'), small_font},  {"<M" + std::string(21, 'a'), small_font},
        {"xy" + std::string(5, 'a'), large_font}, // any two characters are a prefix
    };
    for (const auto &c : cases) {
        show("disp\n" + c.text + "\n");
        ASSERT_EQ(display_record().line_disp[0].len, static_cast<int>(c.text.size()) - 2) << c.text;
        EXPECT_EQ(display_record().line_disp[0].font, c.font) << c.text;
    }
    // A line of 21 characters in ProFont6x11, centred at (160 - 126) / 2,
    // margin (110 - 11) / 3 = 33.
    std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
    show("disp\n<L" + std::string(21, 'Q') + "\n");
    expect_line(*small_font, std::string(21, 'Q'), 17, 76, black, root_paper);
}

TEST_F(markup_test, the_input_marker_names_the_line_that_gets_the_input) {
    const struct {
        std::string text;
        const char *input;
        std::vector<std::string> lines; // the disp list up to its end mark
        std::string record_after;       // chars of the record after the end mark
    } cases[] = {
        {"disp\n<MEnter\n<i1\n", "123", {"Enter", "123"}, ""},
        {"disp\n<MEnter\n<i0\n", "123", {"Enter"}, ""},
        {"disp\n<i0\n<MEnter\n", "123", {"Enter"}, ""},
        {"disp\n<MEnter\n<Mnumber\n<i1\n", "42", {"Enter", "number42"}, ""},
        {"disp\n<MEnter\n<i2\n", "42", {"Enter"}, "42"},    // beyond the end: not drawn
        {"disp\n<MEnter\n<i1\n", nullptr, {"Enter"}, ""},   // no input
        {"disp\n<MEnter\n<i1\n<i9\n", "42", {"Enter"}, ""}, // the later marker wins
        {"<i1\ndisp\n<MEnter\n", "42", {"Enter", "42"}, ""},
        {"disp\n<MEnter\n<i1\n", "", {"Enter"}, ""},
    };
    for (const auto &c : cases) {
        show(c.text, c.input);
        std::size_t n = 0;
        while (display_record().line_disp[n].len != 0) {
            ASSERT_LT(n, c.lines.size()) << c.text;
            EXPECT_EQ(display_record().line_disp[n].chars, c.lines[n]) << c.text;
            EXPECT_EQ(display_record().line_disp[n].len, static_cast<int>(c.lines[n].size()))
                << c.text;
            ++n;
        }
        EXPECT_EQ(n, c.lines.size()) << c.text;
        EXPECT_EQ(display_record().line_disp[n + 1].chars, c.record_after) << c.text;
    }
    // The input line is drawn below the first line, in its own font.
    std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
    show("disp\n<MEnter\n<i1\n", "123");
    // 44 rows in 110: margin 22, rows 66..87 and 44..65.
    expect_line(*large_font, "Enter", 50, 87, black, root_paper);
    expect_line(*large_font, "123", 62, 65, black, root_paper);
}

TEST_F(markup_test, records_and_lines_have_fixed_limits) {
    // Nine lines: seven are kept and the eighth record stays the end mark.
    std::string text = "disp\n";
    for (char c = 'a'; c < 'a' + 9; ++c)
        text += std::string("<M") + c + "\n";
    show(text + "<i7\n", "input");
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(display_record().line_disp[i].chars, std::string(1, static_cast<char>('a' + i)));
    EXPECT_EQ(display_record().line_disp[7].len, 0);
    EXPECT_EQ(display_record().line_disp[7].chars[0], '\0');

    // A line of 100 characters keeps 63; so does a line extended by input.
    show("disp\n<M" + std::string(100, 'x') + "\n");
    EXPECT_EQ(display_record().line_disp[0].len, 63);
    EXPECT_EQ(display_record().line_disp[0].chars, std::string(63, 'x'));
    show("disp\n<M" + std::string(60, 'x') + "\n<i0\n<Mab\n<i1\n", "123456");
    EXPECT_EQ(display_record().line_disp[1].len, 8);
    show("disp\n<M" + std::string(60, 'x') + "\n<i1\n", std::string(70, 'y').c_str());
    EXPECT_EQ(display_record().line_disp[1].len, 63);
    show("disp\n<M" + std::string(60, 'x') + "\n<Mz\n<i1\n", std::string(70, 'y').c_str());
    EXPECT_EQ(display_record().line_disp[1].len, 63);
    EXPECT_EQ(display_record().line_disp[1].chars, "z" + std::string(62, 'y'));
}

TEST_F(markup_test, an_empty_line_ends_the_section) {
    show("disp\n<MFirst\n<M\n<MThird\n");
    EXPECT_STREQ(display_record().line_disp[0].chars, "First");
    EXPECT_EQ(display_record().line_disp[1].len, 0);
    EXPECT_STREQ(display_record().line_disp[2].chars, "Third"); // stored, never drawn
    // One line: margin (110 - 22) / 3 = 29, rows 59..80 from (160 - 60) / 2.
    expect_line(*large_font, "First", 50, 80, black, root_paper);
    expect_root_around(0, 109, 50, 109, 59, 80);
}

TEST_F(markup_test, sections_replace_and_keywords_take_one_newline) {
    show("disp\n<Mold\ndisp\n<Mnew\n");
    EXPECT_STREQ(display_record().line_disp[0].chars, "new");
    EXPECT_EQ(display_record().line_disp[1].len, 0);
    // Lines ahead of the first section belong to no list.
    show("<i1\n<Mlost\ndisp\n<Mkept\n");
    EXPECT_STREQ(display_record().line_disp[0].chars, "kept");
    EXPECT_EQ(display_record().line_notify[0].len, 0);
    // The character after a keyword is consumed whatever it is.
    show("dispX<Mab\n");
    EXPECT_STREQ(display_record().line_disp[0].chars, "ab");
}

TEST_F(markup_test, other_texts_are_ignored) {
    show("disp\n<Mbefore\n");
    std::memset(display_record().shadow_fb, untouched_byte, sizeof display_record().shadow_fb);
    title_draws = 0;
    for (const char *text : {"hello\n", "", " disp\n<Ma\n", "<M disp\n", "dis"}) {
        show(text);
        EXPECT_EQ(display_record().line_disp[0].len, 0) << text;
    }
    show_string(nullptr, "x", 0);
    EXPECT_EQ(title_draws, 0);
    expect_untouched_rows(0, 127);
}

TEST_F(markup_test, texts_that_stop_short_are_read_to_their_end_only) {
    const struct {
        const char *text;
        const char *first_disp; // nullptr: no disp line
    } cases[] = {
        {"disp", nullptr},        {"disp\n", nullptr},          {"notify", nullptr},
        {"disp\n<", nullptr},     {"disp\n<M", nullptr},        {"disp\n<Mab", "ab"},
        {"disp\n<Mab\n<i", "ab"}, {"disp\n<Mab\n<i1", "ab"},    {"<i", nullptr},
        {"<i1", nullptr},         {"disp\n<Mab\nnotify", "ab"}, {"disp\n<Mab\n\n\n", "ab"},
    };
    for (const auto &c : cases) {
        show(c.text, "in");
        if (c.first_disp == nullptr) {
            EXPECT_EQ(display_record().line_disp[0].len, 0) << c.text;
        } else {
            EXPECT_STREQ(display_record().line_disp[0].chars, c.first_disp) << c.text;
        }
    }
    // A marker cut short after its digit still names its line.
    show("disp\n<Mab\n<i1", "in");
    EXPECT_STREQ(display_record().line_disp[1].chars, "in");
}

TEST_F(markup_test, menu_prefixes_set_alignment_and_style) {
    const struct {
        std::string line;
        int len, align_left, style;
        std::string chars;
    } cases[] = {
        {"<Z<Rabcdef", 10, 1, STYLE_REVERSE, "abcdef"},
        {"<Rtext", 6, 0, STYLE_REVERSE, "text"},
        {"<R<Fboth", 8, 0, STYLE_F, "both"}, // the later one wins
        {"<F<Rboth", 8, 0, STYLE_REVERSE, "both"},
        {"<Xplain", 7, 0, STYLE_PLAIN, "plain"}, // unknown letters only take cells
        {"<Z", 2, 1, STYLE_PLAIN, ""},
        {"a<Zb", 4, 0, STYLE_PLAIN, "a<Zb"}, // prefixes only at the start
        {"<", 1, 0, STYLE_PLAIN, ""},
        {std::string(70, 'm'), 63, 0, STYLE_PLAIN, std::string(63, 'm')},
    };
    for (const auto &c : cases) {
        menu(c.line);
        const text_line &l = display_record().menu_line[0];
        EXPECT_EQ(l.len, c.len) << c.line;
        EXPECT_EQ(l.align_left, c.align_left) << c.line;
        EXPECT_EQ(l.style, c.style) << c.line;
        EXPECT_EQ(l.chars, c.chars) << c.line;
        EXPECT_EQ(l.font, small_font) << c.line;
    }
}

TEST_F(markup_test, a_reversed_left_aligned_menu_line) {
    menu("<Z<Rabcdef");
    // Area rows 0..127: margin (128 - 11) / 3 = 39, rows 78..88, from x = 0;
    // ten cells, the last four blank on black.
    expect_line(*small_font, std::string("abcdef\0\0\0\0", 10), 0, 88, white, [](int, int) {
        return rgb{0, 0, 0};
    });
    expect_root_around(0, 127, 0, 59, 78, 88);
    EXPECT_EQ(menu_stderr, "window:show_menu:1015: sync fb\n");
    EXPECT_EQ(devs->frames_written(), 1);
    EXPECT_EQ(devs->last_frame(), std::vector<std::uint8_t>(display_record().shadow_fb,
                                                            display_record().shadow_fb + 61440));
    EXPECT_EQ(title_draws, 0);
}

TEST_F(markup_test, menu_lines_and_the_input_line) {
    menu("first\n<Z\nthird", "42");
    EXPECT_STREQ(display_record().menu_line[0].chars, "first");
    EXPECT_EQ(display_record().menu_line[1].len, 2); // a line of prefixes only still counts
    EXPECT_STREQ(display_record().menu_line[2].chars, "third");
    EXPECT_STREQ(display_record().menu_line[3].chars, "42");
    EXPECT_EQ(display_record().menu_line[4].len, 0);
    // 44 rows: margin 28, lines at tops 99, 88, 77, 66.
    expect_line(*small_font, "first", 65, 99, black, root_paper);
    expect_line(*small_font, std::string("\0\0", 2), 0, 88, black, root_paper);
    expect_line(*small_font, "third", 65, 77, black, root_paper);
    expect_line(*small_font, "42", 74, 66, black, root_paper);

    // An empty line ends the menu; lines past the seventh are dropped.
    menu("a\n\nc", "42");
    EXPECT_EQ(display_record().menu_line[1].len, 0);
    EXPECT_STREQ(display_record().menu_line[2].chars, "c");
    menu("1\n2\n3\n4\n5\n6\n7\n8\n9", "input");
    EXPECT_STREQ(display_record().menu_line[6].chars, "7");
    EXPECT_EQ(display_record().menu_line[7].len, 0);
    // An empty input adds no line.
    menu("only", "");
    EXPECT_EQ(display_record().menu_line[1].len, 0);
}

TEST_F(markup_test, an_empty_menu_repaints_the_wallpaper_and_syncs) {
    display_record().notify_height = 15; // an earlier strip stays below the menu
    menu("");
    EXPECT_EQ(display_record().menu_line[0].len, 0);
    expect_root_rows(15, 127);
    expect_untouched_rows(0, 14);
    EXPECT_EQ(menu_stderr, "window:show_menu:1015: sync fb\n");
    EXPECT_EQ(devs->frames_written(), 1);
}

} // namespace
} // namespace pandel::testing
