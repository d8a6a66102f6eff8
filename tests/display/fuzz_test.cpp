// Random screen texts, menus and windows, for a fixed number of rounds from
// fixed seeds. The sanitizer build catches any read or write out of bounds;
// the checks after each round catch writes that stay inside the display's
// state but leave their field (a list's end mark, the frame's 6-bit bytes).
#include "tests/display/display_fixture.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace pandel::testing {
namespace {

// Two tests share one fixture. The first builds a random text, passes it to show_string or
// show_menu, and then check_state inspects the three line lists, the window pointers, the strip
// height and the frame bytes. The second creates a window of random place and size under the root,
// sends it through one of four drawing calls, destroys it and checks the frame bytes alone. Every
// choice comes from the fixture's generator, so adding or dropping a draw changes all later rounds
// of that test.
constexpr int rounds = 3000;

// Every frame byte holds six bits; anything more was written by something else.
int highest_fb_byte() {
    return *std::max_element(std::begin(display_record().shadow_fb),
                             std::end(display_record().shadow_fb));
}

class fuzz_test : public display_test {
  protected:
    // Each test gets a new fixture object, so both start from this seed. The distribution's
    // algorithm is left to the standard library, so a failing round number may not carry over to
    // another one.
    std::mt19937 rng{20240611};

    // Both bounds are inclusive and lo must not exceed hi.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::string random_text() {
        static const char *const pieces[] = {
            "disp", "disp\n", "notify", "notify\n", "\n", "<i", "<M", "<L", "<S", "<Z",
            "<R",   "<F",     "<",      "<<",       "0",  "1",  "7",  "8",  "9",  " "};
        std::string text;
        const int count = pick(0, 40);
        for (int i = 0; i < count; ++i) {
            switch (pick(0, 4)) {
            case 0:
                // A run of up to 90 characters can overfill a record, which keeps at most
                // line_max_chars.
                text += std::string(static_cast<std::size_t>(pick(1, 90)),
                                    static_cast<char>(pick('A', 'z')));
                break;
            case 1:
                // Starts at 1 because a zero byte would end the text early.
                text += static_cast<char>(pick(1, 255));
                break;
            default:
                text += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
            }
        }
        // Often a valid start, so that the parser gets past its first check.
        switch (pick(0, 3)) {
        case 0:
            return "disp\n" + text;
        case 1:
            return "notify\n" + text;
        case 2:
            return "<i" + text;
        default:
            return text;
        }
    }

    // An ASSERT returns only from this helper, so the caller has to ask HasFatalFailure.
    void check_list(const text_line (&list)[line_list_records], bool menu) {
        for (const text_line &line : list) {
            ASSERT_GE(line.len, 0);
            ASSERT_LE(line.len, line_max_chars);
            const void *nul = std::memchr(line.chars, '\0', sizeof line.chars);
            ASSERT_NE(nul, nullptr);
            const auto length = static_cast<int>(std::strlen(line.chars));
            // A menu line's len also counts its prefixes.
            if (menu) {
                // For example, "<Z<Rabcdef" has len 10 but stores the six characters "abcdef".
                ASSERT_GE(line.len, length);
            } else {
                ASSERT_TRUE(line.len == length || line.len == 0);
            }
        }
        // The last record must stay zero in every field, not just len, whatever the text held.
        const text_line &end_mark = list[line_list_records - 1];
        const text_line zero{};
        ASSERT_EQ(std::memcmp(&end_mark, &zero, sizeof zero), 0);
    }

    void check_state(const window *root) {
        ASSERT_EQ(display_record().root, root);
        ASSERT_EQ(display_record().notify_window, nullptr);
        ASSERT_EQ(display_record().disp_window, nullptr);
        const int h = display_record().notify_height;
        // A strip takes 13 rows a line plus 2: one line gives 15, two give 28, seven give 93. Zero
        // means no strip.
        ASSERT_TRUE(h == 0 || (h >= 15 && h <= 93 && (h - 2) % 13 == 0)) << h;
        check_list(display_record().line_disp, false);
        check_list(display_record().line_notify, false);
        check_list(display_record().menu_line, true);
        ASSERT_LE(highest_fb_byte(), 63);
    }
};

TEST_F(fuzz_test, screen_texts_and_menus_stay_in_their_records) {
    std::memset(display_record().shadow_fb, 0, sizeof display_record().shadow_fb);
    make_root();
    devs->keep_events = false;
    for (int round = 0; round < rounds; ++round) {
        // Some rounds run without a root window at all.
        window *root = display_record().root;
        // The root goes at rounds 250, 750 and so on, and returns at the next multiple of 500, so
        // rounds 250 to 499 run without one.
        if (round % 500 == 250) {
            destroy_window(display_record().root);
            display_record().root = root = nullptr;
        } else if (round % 500 == 0 && root == nullptr) {
            make_root();
            root = display_record().root;
        }
        const std::string text = random_text();
        // A heap block of exactly the text and its NUL lets the sanitizer see a read one byte past
        // the end.
        std::vector<char> exact(text.begin(), text.end());
        exact.push_back('\0');
        std::string input(static_cast<std::size_t>(pick(0, 80)), 'i');
        const char *shown = pick(0, 3) == 0 ? nullptr : input.c_str();
        if (pick(0, 4) == 0) {
            ::testing::internal::CaptureStderr();
            show_menu(exact.data(), shown);
            ::testing::internal::GetCapturedStderr();
        } else {
            show_string(exact.data(), shown, pick(0, 1));
        }
        check_state(root);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round << " text \"" << text << "\"";
            return;
        }
    }
}

TEST_F(fuzz_test, windows_anywhere_stay_inside_the_frame) {
    std::memset(display_record().shadow_fb, 0, sizeof display_record().shadow_fb);
    make_root();
    const font_desc *fonts[] = {small_font, middle_font, large_font};
    for (int round = 0; round < rounds; ++round) {
        const std::int32_t bg = pick(0, 2) == 0 ? -1 : pick(0, 0xFFFFFF);
        // The ranges reach far beyond the 160 by 128 panel on all sides and include empty windows.
        window *w =
            create_window(pick(-400, 400), pick(-400, 400), pick(0, 300), pick(0, 300), bg,
                          pick(-1, 0xFFFFFF), display_record().root, "w", pick(0, 1), pick(0, 1));
        ASSERT_NE(w, nullptr);
        text_line lines[line_list_records] = {};
        const int count = pick(0, line_list_max_lines);
        for (int i = 0; i < count; ++i) {
            // len is chosen apart from the characters, so it can run past a NUL among them.
            lines[i].len = pick(1, 80);
            lines[i].align_left = pick(0, 1);
            lines[i].style = pick(0, 2);
            lines[i].font = fonts[pick(0, 2)];
            for (int c = 0; c < line_max_chars; ++c)
                lines[i].chars[c] = static_cast<char>(pick(0, 255));
        }
        switch (pick(0, 3)) {
        case 0:
            show_window(w);
            break;
        case 1:
            clear_window(w);
            break;
        case 2:
            draw_lines(lines, w);
            break;
        default:
            draw_lines_in_window(lines, w);
        }
        // Destroyed before the check, so a failed ASSERT does not leave the window behind.
        destroy_window(w);
        ASSERT_LE(highest_fb_byte(), 63) << "round " << round;
    }
}

} // namespace
} // namespace pandel::testing
