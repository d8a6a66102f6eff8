/*
 * Checks how a menu text is laid out on a page of 26 columns and how the selection steps through
 * it, mostly on a hand-built connection and finally through a running server. Three positions in
 * uiconn work together: sel_pos and page_pos are offsets into the text, while cursor grows by 26
 * for each display row from the top of the menu. open_menu() sets the starting state, line_down()
 * and line_down_steps() move it, and the tests read back the positions, the page cells and the
 * captured print. Pages are filled with '#' first where untouched cells must be told from written
 * ones.
 */
#include "server/lcdctl.h"
#include "server/menu.h"
#include "server/pandel.h"
#include "tests/server/server_fixture.h"
#include "tests/support/test_env.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace pandel {
namespace {

std::string repeat(char ch, std::size_t n) {
    return std::string(n, ch);
}

// Lines joined by '\n', none at the end.
std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];
    return out;
}

// A page row as 26 characters.
std::string row_of(const char *page, int row) {
    // The length is passed because page cells carry no terminator. A zero cell is copied like any
    // other, so the result is always a full row.
    return std::string(page + row * PAGE_COLUMNS, PAGE_COLUMNS);
}

// s may hold at most PAGE_COLUMNS characters: the subtraction is unsigned, and a longer string
// would turn it into a huge count.
std::string padded(const std::string &s) {
    return s + repeat(' ', PAGE_COLUMNS - s.size());
}

// One connection of a server record built by hand; the menu needs neither
// the display nor sockets.
class menu_test : public testing::test_env {
  protected:
    menu_test() {
        conn.server = &ctx;
        conn.client_fd = -1;
        // set_cursor() is given only the server record, so the connection has to be reachable as
        // its active one.
        ctx.active = &conn;
    }

    void set_text(const std::string &text) {
        conn.text_size = text.size() + PAYLOAD_SLACK;
        // The trailing () zeroes the whole buffer, so the slack behind the copied text also ends
        // the string. reset() frees the text of an earlier case.
        conn.text.reset(new char[conn.text_size]());
        std::memcpy(conn.text.get(), text.data(), text.size());
    }

    // What a menu command leaves behind.
    void open_menu(const std::string &text) {
        set_text(text);
        conn.mode = UI_MODE_MENU;
        conn.sel_pos = conn.page_pos = conn.cursor = 0;
        // A text with a line break starts with its second line selected, the first being the
        // title. Without a break the selection stays at offset 0.
        if (detect_if_have_menu_choice(conn.text.get()))
            line_down(&conn);
    }

    int choice() const { return menu_choice(conn.text.get(), conn.sel_pos); }

    pandel_ctx ctx{};
    uiconn conn{};
};

TEST_F(menu_test, line_count_counts_line_ends_and_every_27_characters_of_a_run) {
    // Both kinds of count add up: 27 characters and a '\n' give 1 + 1 = 2, and the last case has
    // two line ends plus one for its run of 40, which makes 3.
    struct {
        std::string text;
        int count;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\nb", 1},
        {"a\nb\n", 2},
        {repeat('x', 26), 0},
        {repeat('x', 27), 1},
        {repeat('x', 53), 1}, // three display rows, yet one count
        {repeat('x', 54), 2},
        {repeat('x', 27) + "\n", 2},
        {"Title\n" + repeat('x', 40) + "\nNext", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line_count(c.text.c_str()), c.count) << c.text.size() << " chars";
}

TEST_F(menu_test, can_line_down_needs_a_character_after_seven_display_rows) {
    const std::string seven = join({"1", "2", "3", "4", "5", "6", "7"});
    const std::string wide_seven = repeat('w', 7 * PAGE_COLUMNS);
    struct {
        // A start of 2 skips "0\n", so the seven rows are counted from "1". A start below zero or
        // at or behind the end of the text gives 0.
        std::string text;
        int start;
        int result;
    } cases[] = {
        {seven, 0, 0},
        {seven + "\n", 0, 0},
        {seven + "\n\n", 0, 0}, // a lone '\n' behind the 7th row
        {seven + "\n8", 0, 1},
        {seven + "\n\n8", 0, 1},
        {"0\n" + seven + "\n", 2, 0},
        {"0\n" + seven + "\n8", 2, 1},
        {wide_seven, 0, 0},
        {wide_seven + "\n", 0, 0}, // that '\n' goes with the wrapped 7th row
        {wide_seven + "x", 0, 1},
        {wide_seven + "\nx", 0, 1},
        {repeat('w', 6 * PAGE_COLUMNS) + "\n\nx", 0, 1},        // the blank 7th row ends at 'x'
        {seven + "\n8", static_cast<int>(seven.size() + 2), 0}, // at the end
        {seven + "\n8", 100, 0},
        {seven + "\n8", -1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(can_line_down(c.text.c_str(), c.start), c.result)
            << "start " << c.start << " in " << c.text.size() << " chars";
}

TEST_F(menu_test, menu_choice_counts_line_ends_before_the_offset) {
    const char *text = "Title\nOne\nTwo";
    struct {
        int n;
        int choice;
    } cases[] = {{-5, 0}, {0, 0}, {5, 0}, {6, 1}, {10, 2}, {1000, 2}};
    for (const auto &c : cases)
        EXPECT_EQ(menu_choice(text, c.n), c.choice) << c.n;
    EXPECT_EQ(detect_if_have_menu_choice(text), 1);
    EXPECT_EQ(detect_if_have_menu_choice("no line break"), 0);
    EXPECT_EQ(detect_if_have_menu_choice(""), 0);
}

// sel_pos, cursor and choice after opening the menu and after each step.
struct menu_state {
    int sel_pos;
    int cursor;
    int choice;
};

TEST_F(menu_test, the_selection_moves_down_one_display_row_per_step_and_stops_at_the_end) {
    // With a break at the end, the selection also reaches offset 10, the empty row behind the last
    // '\n', as choice 3. In the 40-character case offset 34 is still inside the line that runs
    // from 6 to 45, so the cursor moves one row while the choice remains 1. The repeated last
    // state of a case shows that a further step changes nothing.
    struct {
        const char *name;
        std::string text;
        std::vector<menu_state> states;
    } cases[] = {
        {"four lines",
         join({"Title", "One", "Two", "Three"}),
         {{6, 26, 1}, {10, 52, 2}, {14, 78, 3}, {14, 78, 3}}},
        {"line break at the end",
         "Title\nA\nB\n",
         {{6, 26, 1}, {8, 52, 2}, {10, 78, 3}, {10, 78, 3}}},
        {"a line of 40 characters",
         "Title\n" + repeat('x', 40) + "\nNext",
         {{6, 26, 1}, {34, 52, 1}, {47, 78, 2}, {47, 78, 2}}},
        {"no line break", "A short menu", {{0, 0, 0}, {0, 0, 0}}},
    };
    for (const auto &c : cases) {
        open_menu(c.text);
        for (std::size_t step = 0; step < c.states.size(); ++step) {
            if (step > 0)
                line_down_steps(&conn, 1);
            EXPECT_EQ(conn.sel_pos, c.states[step].sel_pos) << c.name << ", step " << step;
            EXPECT_EQ(conn.cursor, c.states[step].cursor) << c.name << ", step " << step;
            EXPECT_EQ(choice(), c.states[step].choice) << c.name << ", step " << step;
        }
        EXPECT_EQ(conn.page_pos, 0) << c.name;
    }
}

TEST_F(menu_test, a_long_menu_rewrites_the_page_once_the_selection_is_below_row_6) {
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i)
        lines.push_back("Line" + std::to_string(i));
    const std::string text = join(lines);
    // "Line0\n" to "Line9\n" are six characters each.
    struct {
        // Cursor 156 is row 6, the last on the page. The next step makes it 182 for Line7, and the
        // page moves on by the six characters of "Line0\n", so it shows Line1 to Line7 with the
        // selection at the bottom. The end is 286 for Line11 with page_pos 30, showing Line5 to
        // Line11.
        int cursor;
        int page_pos; // -1: the page is not rewritten by this step
    } steps[] = {
        {52, -1},  {78, -1},  {104, -1}, {130, -1}, {156, -1}, {182, 6},
        {208, 12}, {234, 18}, {260, 24}, {286, 30}, {286, -1}, // from Line5 on exactly 7 rows
                                                               // follow
    };
    open_menu(text);
    std::memset(conn.page, '#', sizeof conn.page);
    int expected_page_pos = 0;
    for (const auto &s : steps) {
        ::testing::internal::CaptureStdout();
        line_down_steps(&conn, 1);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(conn.cursor, s.cursor);
        if (s.page_pos < 0) {
            EXPECT_EQ(out, "") << "cursor " << s.cursor;
            EXPECT_EQ(conn.page_pos, expected_page_pos);
            continue;
        }
        expected_page_pos = s.page_pos;
        EXPECT_EQ(conn.page_pos, s.page_pos);
        EXPECT_EQ(out, "text " + text + ", pos " + std::to_string(s.page_pos) + " \n");
        const int first = s.page_pos / 6;
        for (int row = 0; row < PAGE_ROWS; ++row)
            EXPECT_EQ(row_of(conn.page, row), padded("Line" + std::to_string(first + row)))
                << "page_pos " << s.page_pos << ", row " << row;
    }
    EXPECT_EQ(choice(), 11);
}

TEST_F(menu_test, the_page_moves_by_its_first_display_row) {
    const std::string rest = join({"2", "3", "4", "5", "6", "7", "8", "9"});
    struct {
        const char *name;
        std::string first_row;
        int step;
        std::string new_row0;
    } cases[] = {
        {"a short row", "abc\n", 4, padded("2")},
        // 26 characters wrap, and the '\n' right behind goes with them.
        {"a wrapped row", repeat('w', 26) + "\n", 27, padded("2")},
        // 25 characters and their '\n' are one row; the next '\n' is a
        // blank row of its own.
        {"a full row and a blank one", repeat('v', 25) + "\n\n", 26, padded("")},
    };
    for (const auto &c : cases) {
        open_menu("Title\n" + c.first_row + rest);
        // Page and cursor are placed by hand, with the row under test at the top of the page and
        // the cursor in its last row. A single line_down() then has to scroll, and page_pos grows
        // by the length of that top row, including the '\n' that goes with it.
        conn.page_pos = 6;
        conn.cursor = 156;
        ::testing::internal::CaptureStdout();
        line_down(&conn);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(conn.page_pos, 6 + c.step) << c.name;
        EXPECT_EQ(row_of(conn.page, 0), c.new_row0) << c.name;
    }
}

TEST_F(menu_test, line_down_steps_ends_once_nothing_moves) {
    open_menu(join({"Title", "One", "Two", "Three"}));
    line_down_steps(&conn, 1);
    EXPECT_EQ(choice(), 2);
    // A count this large only ends because the steps stop once the
    // selection has come to rest.
    line_down_steps(&conn, LONG_MAX);
    EXPECT_EQ(conn.sel_pos, 14);
    EXPECT_EQ(conn.cursor, 78);
    // Zero and negative counts take no step at all.
    line_down_steps(&conn, 0);
    line_down_steps(&conn, -3);
    EXPECT_EQ(conn.sel_pos, 14);

    // A connection without a text has nothing to step through, so the call has to return and leave
    // the cursor alone.
    conn.text.reset();
    line_down_steps(&conn, LONG_MAX);
    EXPECT_EQ(conn.cursor, 78);
}

TEST_F(menu_test, scr_writebuf_blanks_after_a_line_break_and_keeps_cells_past_the_end) {
    char page[PAGE_CELLS];
    std::memset(page, '#', sizeof page);
    // The '\n' behind the 26 wrapped characters makes no row of its own, so "b" lands in row 1.
    // The double '\n' gives the blank row 2, and "cd" has no line break behind it, so the rest of
    // row 3 keeps its '#'.
    const std::string text = repeat('A', 26) + "\nb\n\ncd";
    ::testing::internal::CaptureStdout();
    SCR_writebuf(text.c_str(), 0, page);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "text " + text + ", pos 0 \n");
    EXPECT_EQ(row_of(page, 0), repeat('A', 26));
    EXPECT_EQ(row_of(page, 1), padded("b"));
    EXPECT_EQ(row_of(page, 2), padded(""));
    EXPECT_EQ(row_of(page, 3), "cd" + repeat('#', 24));
    for (int row = 4; row < PAGE_ROWS; ++row)
        EXPECT_EQ(row_of(page, row), repeat('#', 26)) << row;

    // Nine rows from offset 2: only seven are written.
    char full[PAGE_CELLS];
    std::memset(full, '#', sizeof full);
    ::testing::internal::CaptureStdout();
    SCR_writebuf("x\n1\n2\n3\n4\n5\n6\n7\n8\n9", 2, full);
    ::testing::internal::GetCapturedStdout();
    for (int row = 0; row < PAGE_ROWS; ++row)
        EXPECT_EQ(row_of(full, row), padded(std::to_string(row + 1))) << row;

    std::memset(page, '#', sizeof page);
    ::testing::internal::CaptureStdout();
    // An offset at the end of the text or below zero is still printed, but no cell is written.
    SCR_writebuf("abc", 3, page);
    SCR_writebuf("abc", -1, page);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "text abc, pos 3 \ntext abc, pos -1 \n");
    EXPECT_EQ(std::string(page, sizeof page), repeat('#', PAGE_CELLS));
}

TEST_F(menu_test, set_cursor_prints_the_page_and_logs_the_row_of_the_cursor) {
    for (int row = 0; row < PAGE_ROWS; ++row) {
        std::string cells = padded("row" + std::to_string(row));
        std::memcpy(conn.page + row * PAGE_COLUMNS, cells.data(), PAGE_COLUMNS);
    }
    conn.page[2 * PAGE_COLUMNS + 4] = '\0'; // a zero cell ends the printed row
    std::string expected_print;
    for (int row = 0; row < PAGE_ROWS; ++row)
        expected_print += "row " + std::to_string(row) + ": line " +
                          (row == 2 ? std::string("row2") : padded("row" + std::to_string(row))) +
                          "\n";

    // The row is the cursor divided by 26, cut towards zero: 155 gives 5, and -1 gives 0. Results
    // outside the page are logged as row 6, both 200 / 26 = 7 and -27 / 26 = -1. Cursor 0 logs
    // nothing, although the page is still printed and copied.
    struct {
        int cursor;
        int row; // -1: no log line
    } cases[] = {{0, -1}, {25, 0}, {26, 1}, {155, 5}, {156, 6}, {200, 6}, {-1, 0}, {-27, 6}};
    for (const auto &c : cases) {
        logs.clear();
        // Zeroed for each case, so that the comparison below proves this call copied the page
        // rather than an earlier one.
        std::memset(ctx.page, 0, sizeof ctx.page);
        ::testing::internal::CaptureStdout();
        set_cursor(&ctx, c.cursor);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_print) << c.cursor;
        EXPECT_EQ(std::memcmp(ctx.page, conn.page, PAGE_CELLS), 0) << c.cursor;
        auto lines = logs_containing("y=");
        if (c.row < 0) {
            EXPECT_TRUE(lines.empty()) << c.cursor;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.cursor;
        EXPECT_EQ(lines[0].level, 4);
        EXPECT_EQ(lines[0].function, "lcd_set_cursor");
        EXPECT_EQ(lines[0].file, "lcdctl");
        // row_of() would keep the zero cell and what follows it, whereas the logged text ends
        // there, so row 2 is spelled out.
        const std::string row_text = c.row == 2 ? "row2" : row_of(conn.page, c.row);
        EXPECT_EQ(lines[0].message, "y=" + std::to_string(c.row) + " " + row_text) << c.cursor;
    }
}

// The menu commands on a live server: 'M' opens with the second line
// selected, 't' steps, and a huge count comes back.
using menu_server_test = testing::server_test;

TEST_F(menu_server_test, menu_and_scroll_commands_move_the_selection) {
    ASSERT_TRUE(start());
    auto client = connect();
    client->send_frame('M', "Title\nOne\nTwo\nThree");
    pump();
    uiconn *conn = ctx()->active;
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->sel_pos, 6);
    EXPECT_EQ(conn->cursor, 26);
    client->send_frame('t', "1");
    pump();
    EXPECT_EQ(menu_choice(conn->text.get(), conn->sel_pos), 2);
    // pump() returns only because the steps stop at the last line: from "Two" at offset 10 one
    // step reaches "Three" at 14, and there the selection rests.
    client->send_frame('t', "7fffffff");
    pump();
    EXPECT_EQ(conn->sel_pos, 14);
    EXPECT_EQ(conn->cursor, 78);
}

} // namespace
} // namespace pandel
