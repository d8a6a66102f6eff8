#include "server/input_editor.h"
#include "server/pandel.h"
#include "tests/server/server_fixture.h"

#include <cctype>
#include <string>
#include <vector>

namespace pandel {
namespace {

// The screen of an input command: a prompt and the input marker.
const std::string input_screen = "disp\n<MEnter number\n<i1\n";

constexpr char advance_second = '~'; // in a key sequence: 1000 ms pass

// An input field on a live server, its keys handed to the editor the way
// the key dispatcher does.
class editor_test : public testing::server_test {
  protected:
    // A new input screen from `command`, then the input method.
    void open_field(char command, const char *method) {
        if (!client) {
            ASSERT_TRUE(start());
            client = connect();
        }
        client->send_frame(command, input_screen);
        pump();
        client->send_frame('S', method);
        pump();
        conn = ctx()->active;
        ASSERT_NE(conn, nullptr);
        ASSERT_NE(conn->input, nullptr);
        ASSERT_NE(conn->shown_input, nullptr);
        if (ctx()->input_timer == 0)
            ctx()->input_timer = create_timer(1000, ctx(), char_input);
    }

    // Each character is a key; '~' lets 1000 ms pass instead.
    void type(const std::string &keys) {
        for (char key : keys) {
            if (key == advance_second)
                app_advance_clock(1000);
            else
                process_input_key(conn, static_cast<unsigned char>(key));
        }
    }

    std::string shown() const { return conn->shown_input.get(); }
    std::string committed() const { return std::string(conn->input.get(), conn->input_len); }
    bool timer_on() const { return timer_running(ctx()->input_timer); }

    std::unique_ptr<testing::test_client> client;
    uiconn *conn = nullptr;
};

const char *const letters_by_key[12] = {
    "1",       "0+-",       "2abcABC", "3defDEF",   "4ghiGHI", "5jklJKL",
    "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ", "#@%&",    "*.,!?: ",
};

TEST_F(editor_test, each_key_cycles_through_its_letters_and_wraps_to_its_own_character) {
    for (const char *letters : letters_by_key) {
        open_field('i', "ALPHABET");
        const std::string cycle = letters;
        std::string seen;
        for (std::size_t tap = 0; tap <= cycle.size(); ++tap) {
            type(std::string(1, cycle[0]));
            seen += conn->last_key;
            EXPECT_EQ(shown(), std::string(1, conn->last_key)) << cycle;
        }
        EXPECT_EQ(seen, cycle + cycle[0]);
        EXPECT_EQ(conn->input_len, 0) << cycle;
    }
}

TEST_F(editor_test, tapping_a_key_n_times_leaves_the_nth_character_pending) {
    struct {
        char key;
        int taps;
        char pending;
    } cases[] = {
        {'2', 1, '2'}, {'2', 2, 'a'}, {'2', 8, '2'}, {'7', 9, 'S'}, {'7', 10, '7'},
        {'*', 7, ' '}, {'0', 3, '-'}, {'1', 5, '1'}, {'#', 4, '&'}, {'9', 9, 'Z'},
    };
    for (const auto &c : cases) {
        open_field('i', "ALPHABET");
        type(std::string(static_cast<std::size_t>(c.taps), c.key));
        EXPECT_EQ(conn->last_key, c.pending) << c.key << " x" << c.taps;
        EXPECT_EQ(shown(), std::string(1, c.pending)) << c.key << " x" << c.taps;
    }
}

TEST_F(editor_test, same_key_and_get_next_char_follow_the_key_strings) {
    EXPECT_EQ(same_key('2', 0), 0);
    EXPECT_EQ(same_key('2', '2'), 1);
    EXPECT_EQ(same_key('2', 'C'), 1);
    EXPECT_EQ(same_key('3', 'C'), 0);
    EXPECT_EQ(same_key('x', 'x'), 1);
    EXPECT_EQ(same_key('x', 'a'), 0); // no string begins with x
    EXPECT_EQ(get_next_char('5', 0), '5');
    EXPECT_EQ(get_next_char('2', 'C'), '2');
    EXPECT_EQ(get_next_char('*', ':'), ' ');
    EXPECT_EQ(get_next_char('*', ' '), '*');
    EXPECT_EQ(get_next_char('2', '^'), 0);
}

// The field after a sequence of keys: what is shown, what is committed to
// the raw input, and what is pending.
TEST_F(editor_test, fields_after_key_sequences) {
    struct {
        char command;
        const char *method;
        const char *keys;
        const char *shown;
        const char *committed;
        char pending;
    } cases[] = {
        // Direct entry: each key at once.
        {'i', "DTMF", "123", "123", "123", 0},
        {'i', "DTMF", "1*0#", "1*0", "", 0}, // '#' sent and ended it
        {'i', "DTMF", "1B2", "12", "12", 0},
        {'i', "DTMF", "1xM2", "12", "12", 0},
        {'p', "DTMF", "123", "XXX", "123", 0},
        {'P', "DTMF", "12*", "XXX", "12*", 0},
        // Multi-tap: committed by the timer or by the next key.
        {'i', "ALPHABET", "222", "b", "", 'b'},
        {'i', "ALPHABET", "222~", "b", "b", 0},
        {'i', "ALPHABET", "23", "23", "2", '3'},
        {'I', "ALPHABET", "23~", "23", "23", 0},
        {'i', "ALPHABET", "44~44~", "gg", "gg", 0},
        // 'B' commits what is pending and waits unseen.
        {'i', "ALPHABET", "2B", "2", "2", 'B'},
        // Masked: the pending character as itself, committed ones as X.
        {'p', "ALPHABET", "22", "a", "", 'a'},
        {'p', "ALPHABET", "22~", "X", "a", 0},
        {'p', "ALPHABET", "22~34", "XX4", "a3", '4'},
        {'P', "ALPHABET", "77777~", "X", "s", 0},
        // Delete with nothing pending: the last committed character goes.
        {'i', "DTMF", "C", "", "", 0},
        {'i', "DTMF", "12C", "1", "1", 0},
        {'i', "DTMF", "12CC3", "3", "3", 0},
        {'p', "DTMF", "12C", "X", "1", 0},
        {'i', "ALPHABET", "2~3~C", "2", "2", 0},
        {'i', "ALPHABET", "2~3~C~", "2", "2", 0},
        // Delete while a character is pending takes back that one only.
        {'i', "ALPHABET", "2C", "", "", 0},
        {'i', "ALPHABET", "2C~", "", "", 0},
        {'i', "ALPHABET", "23C", "2", "2", 0},
        {'i', "ALPHABET", "23C~", "2", "2", 0},
        {'i', "ALPHABET", "23C4", "24", "2", '4'},
        {'i', "ALPHABET", "23CC", "", "", 0},
        {'p', "ALPHABET", "23C", "X", "2", 0},
        {'p', "ALPHABET", "233C5~", "XX", "25", 0},
        {'i', "ALPHABET", "2BC", "2", "2", 0}, // the unseen 'B' leaves nothing shown
    };
    for (const auto &c : cases) {
        open_field(c.command, c.method);
        type(c.keys);
        EXPECT_EQ(shown(), c.shown) << c.command << " " << c.method << " " << c.keys;
        EXPECT_EQ(committed(), c.committed) << c.command << " " << c.method << " " << c.keys;
        EXPECT_EQ(conn->last_key, c.pending) << c.command << " " << c.method << " " << c.keys;
    }
}

TEST_F(editor_test, each_repeated_tap_gives_the_letter_another_full_second) {
    open_field('i', "ALPHABET");
    type("3");
    app_advance_clock(999);
    type("3");
    app_advance_clock(999);
    EXPECT_EQ(conn->last_key, 'd');
    EXPECT_EQ(conn->input_len, 0);
    app_advance_clock(1);
    EXPECT_EQ(conn->last_key, 0);
    EXPECT_EQ(committed(), "d");
    EXPECT_FALSE(timer_on());
}

TEST_F(editor_test, direct_entry_takes_32_characters) {
    open_field('i', "DTMF");
    const std::string digits = "12345678901234567890123456789012";
    type(digits + "3*");
    EXPECT_EQ(committed(), digits);
    EXPECT_EQ(shown(), digits);
}

TEST_F(editor_test, multi_tap_takes_48_characters_and_the_one_pending) {
    open_field('i', "ALPHABET");
    std::string keys;
    for (int i = 0; i < 60; ++i)
        keys += i % 2 ? '3' : '2';
    type(keys);
    EXPECT_EQ(conn->input_len, 48);
    EXPECT_EQ(conn->last_key, keys[48]);
    const std::string text = commit_input(conn);
    EXPECT_EQ(text, keys.substr(0, 49));
    EXPECT_EQ(shown(), keys.substr(0, 49));
}

// 'm' and 'L' can set a count far past what keys reach; a letter pending
// from before is still committed while the count is at most 59, so that a
// field holds 60 characters at most.
TEST_F(editor_test, a_letter_pending_behind_a_set_value_fills_the_field_to_60) {
    const std::string x59(59, 'x'), x60(60, 'x');
    const struct {
        const char *how;
        std::string screen; // the input screen's text
        char command;
        std::string payload;
        std::string sent; // the input that key 'S' then sends
    } rows[] = {
        {"'m' with 59", input_screen, 'm', x59, "I0060" + x59 + "2"},
        {"'m' with 60", input_screen, 'm', x60, "I0060" + x60},
        {"'L' with 59", "disp\n<M" + x59, 'L', "59", "I0060" + x59 + "2"},
    };
    ASSERT_TRUE(start());
    client = connect();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.how);
        client->send_frame('i', row.screen);
        client->send_frame('S', "ALPHABET");
        pump();
        conn = ctx()->active;
        type("2");
        ASSERT_EQ(conn->last_key, '2');
        client->send_frame(row.command, row.payload);
        pump();
        press(17); // 'S' ends the field and commits the pending letter first
        EXPECT_EQ(receive(*client, row.sent.size()), row.sent);
    }
}

TEST_F(editor_test, hash_sends_the_input_and_the_field_starts_again_behind_it) {
    open_field('i', "DTMF");
    type("123#");
    EXPECT_EQ(receive(*client, 8), "I0003123");
    EXPECT_EQ(conn->input_len, 0);
    EXPECT_EQ(shown(), "123");
    type("4#");
    EXPECT_EQ(receive(*client, 6), "I00014");
    EXPECT_EQ(shown(), "1234");

    open_field('i', "DTMF");
    type("#");
    pump();
    EXPECT_EQ(client->received(), "");
}

TEST_F(editor_test, a_deleted_digit_still_counts_until_the_field_is_sent) {
    open_field('i', "DTMF");
    const std::string digits = "98765432109876543210987654321098";
    type(digits);
    const int cursor = conn->cursor;
    type("C");
    EXPECT_EQ(conn->input_len, 31);
    EXPECT_EQ(shown(), digits.substr(0, 31));
    EXPECT_EQ(conn->cursor, cursor - 1);
    type("55");
    EXPECT_EQ(conn->input_len, 31);
    EXPECT_EQ(shown(), digits.substr(0, 31));
    type("#");
    EXPECT_EQ(receive(*client, 36), "I0031" + digits.substr(0, 31));
    type("5");
    EXPECT_EQ(committed(), "5");
}

TEST_F(editor_test, a_held_delete_commits_nothing_when_its_second_runs_out) {
    open_field('i', "DTMF");
    type("12C");
    EXPECT_TRUE(timer_on());
    app_advance_clock(1000);
    EXPECT_EQ(conn->input_len, 1);
    EXPECT_EQ(shown(), "1");
    EXPECT_FALSE(timer_on());

    // Letting go of the key within the second stops the timer.
    type("C");
    EXPECT_TRUE(timer_on());
    EXPECT_EQ(process_input_key(conn, 193), 1);
    EXPECT_FALSE(timer_on());
    EXPECT_EQ(conn->input_len, 0);

    // With nothing committed the delete does nothing, not even the timer.
    const int cursor = conn->cursor;
    type("C");
    EXPECT_FALSE(timer_on());
    EXPECT_EQ(conn->cursor, cursor);
}

TEST_F(editor_test, a_repeated_tap_refreshes_itself_and_traces_the_shown_text) {
    open_field('i', "ALPHABET");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(process_input_key(conn, '2'), 1);
    EXPECT_EQ(process_input_key(conn, '2'), 0);
    EXPECT_EQ(process_input_key(conn, '3'), 1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("key='2' lastchar='") + '\0' + "' same_key=0\n"),
              std::string::npos);
    EXPECT_NE(err.find("key='2' lastchar='2' same_key=1\n"), std::string::npos);
    EXPECT_NE(err.find("key='3' lastchar='a' same_key=0\n"), std::string::npos);
    // "process_input_key():<line>: stext=<shown>\n"
    std::vector<std::string> stext;
    const std::string head = "process_input_key():";
    for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        std::size_t p = at + head.size();
        std::size_t digits = p;
        while (digits < err.size() && std::isdigit(static_cast<unsigned char>(err[digits])))
            ++digits;
        ASSERT_GT(digits, p);
        ASSERT_EQ(err.compare(digits, 8, ": stext="), 0);
        std::size_t end = err.find('\n', digits);
        ASSERT_NE(end, std::string::npos);
        stext.push_back(err.substr(digits + 8, end - digits - 8));
    }
    EXPECT_EQ(stext, (std::vector<std::string>{"2", "a", "a3"}));
    auto checks = logs_containing("CHECK POINT");
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].level, 3);
    EXPECT_EQ(checks[0].function, "process_input_key");
    EXPECT_EQ(checks[0].file, "pandel");
}

TEST_F(editor_test, a_shown_copy_full_to_its_size_takes_no_more_keys) {
    open_field('i', "DTMF");
    // Each sent field stays on screen and the next grows behind it, so five
    // fields of 31 digits overrun the shown copy of this screen (152 bytes).
    ASSERT_EQ(conn->shown_input_size, input_screen.size() + PAYLOAD_SLACK);
    const std::size_t room = conn->shown_input_size - 1;
    const std::string digits = "1234567890123456789012345678901";
    for (int field = 0; field < 4; ++field) {
        type(digits + "#");
        EXPECT_EQ(receive(*client, 36), "I0031" + digits) << field;
    }
    type(digits);
    EXPECT_EQ(shown().size(), room);
    EXPECT_EQ(conn->shown_input[room], '\0');
    EXPECT_EQ(conn->input_len, room - 4 * 31);
    type("#");
    EXPECT_EQ(receive(*client, 32), "I0027" + digits.substr(0, 27));

    conn->input_method = INPUT_ALPHABET;
    type("2");
    EXPECT_EQ(conn->last_key, 0);
    EXPECT_EQ(shown().size(), room);
}

TEST_F(editor_test, a_connection_without_its_input_copies_is_left_alone) {
    open_field('i', "ALPHABET");
    type("2");
    // A menu takes the shown copy away while a letter is pending.
    client->send_frame('M', "Title\nOne");
    pump();
    ASSERT_EQ(conn->shown_input, nullptr);
    EXPECT_EQ(process_input_key(conn, '5'), 1);
    EXPECT_EQ(process_input_key(conn, 'C'), 1);
    app_advance_clock(1000);
    EXPECT_EQ(committed(), "2");

    pandel_ctx bare_ctx{};
    uiconn bare{};
    bare.server = &bare_ctx;
    bare.input_method = INPUT_ALPHABET;
    bare.last_key = 'a';
    EXPECT_EQ(process_input_key(&bare, '2'), 1);
    EXPECT_STREQ(commit_input(&bare), "");
    EXPECT_EQ(bare.last_key, 0);
    EXPECT_EQ(bare.input_len, 0);
}

} // namespace
} // namespace pandel
