// Screen texts and menu texts through the parsers and both layouts, and
// menu texts through the selection that walks them. Besides the sanitizers,
// every input is checked for writes that stay inside the display's state
// but leave their field: a line list's end mark, a line's terminator, a
// frame byte with more than six bits, a selection outside its text.
//
// Input: one byte of choices, then the text up to the first zero byte, then
// the input string shown in the marked line (or as the menu's last line).
#include "display/window.h"
#include "fuzz/fuzz_env.h"
#include "server/menu.h"
#include "server/pandel.h"

#include <cstring>

namespace pandel::fuzz {
namespace {

void check_list(const text_line (&list)[line_list_records], bool menu) {
    for (const text_line &line : list) {
        if (line.len < 0 || line.len > line_max_chars)
            broken("line len outside 0..63");
        if (std::memchr(line.chars, '\0', sizeof line.chars) == nullptr)
            broken("line chars without terminator");
        const auto length = static_cast<int>(std::strlen(line.chars));
        // A menu line's len also counts the cells of its prefixes.
        if (menu ? line.len < length : (line.len != length && line.len != 0))
            broken("line len does not match its chars");
    }
    const text_line zero{};
    if (std::memcmp(&list[line_list_records - 1], &zero, sizeof zero) != 0)
        broken("end mark of a line list written");
}

void check_display(const window *root) {
    if (display_record().root != root || display_record().notify_window != nullptr ||
        display_record().disp_window != nullptr)
        broken("display windows changed");
    const int h = display_record().notify_height;
    if (h != 0 && (h < 15 || h > 7 * 13 + 2 || (h - 2) % 13 != 0))
        broken("notify_height is not that of 1..7 lines");
    for (std::uint8_t byte : display_record().shadow_fb)
        if (byte > 0x3F)
            broken("frame byte with more than six bits");
    check_list(display_record().line_disp, false);
    check_list(display_record().line_notify, false);
    check_list(display_record().menu_line, true);
}

void walk_menu(const char *text, std::uint8_t steps) {
    pandel_ctx ctx{};
    uiconn conn{};
    conn.server = &ctx;
    ctx.active = &conn;
    const std::size_t len = std::strlen(text);
    conn.text.reset(new char[len + PAYLOAD_SLACK]());
    std::memcpy(conn.text.get(), text, len);
    conn.text_size = len + PAYLOAD_SLACK;
    if (detect_if_have_menu_choice(conn.text.get()))
        line_down(&conn);
    line_down_steps(&conn, steps);
    const int lines = line_count(conn.text.get());
    if (conn.sel_pos < 0 || static_cast<std::size_t>(conn.sel_pos) > len)
        broken("menu selection outside its text");
    if (conn.page_pos < 0 || static_cast<std::size_t>(conn.page_pos) > len)
        broken("menu page outside its text");
    if (conn.cursor < 0 || conn.cursor > PAGE_COLUMNS * (lines + 1))
        broken("menu cursor beyond the text's rows");
    int newlines = 0;
    for (std::size_t i = 0; i < len; ++i)
        newlines += text[i] == '\n';
    const int choice = menu_choice(conn.text.get(), conn.sel_pos);
    if (choice < 0 || choice > newlines)
        broken("menu choice beyond the text's lines");
    can_line_down(conn.text.get(), conn.page_pos);
    SCR_writebuf(conn.text.get(), conn.page_pos, conn.page);
    set_cursor(&ctx, conn.cursor);
}

} // namespace
} // namespace pandel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel;
    using namespace pandel::fuzz;
    open_display_once(true);
    byte_reader in{data, size};
    const std::uint8_t choices = in.next();
    const std::uint8_t steps = in.next();
    std::string body = in.rest();
    const std::size_t nul = body.find('\0');
    std::string text = body.substr(0, nul);
    std::string shown = nul == std::string::npos ? std::string() : body.substr(nul + 1);
    shown = shown.substr(0, shown.find('\0'));
    const char *shown_input = (choices & 0x04) != 0 ? shown.c_str() : nullptr;

    // A strip left by an earlier screen: none, or one of 1 to 7 lines.
    const int strip_lines = (choices >> 4) & 0x07;
    display_record().notify_height = strip_lines == 0 ? 0 : strip_lines * 13 + 2;

    const window *root = display_record().root;
    switch (choices & 0x03) {
    case 0:
        show_string(text.c_str(), shown_input, 0);
        break;
    case 1:
        show_string(text.c_str(), shown_input, 1);
        break;
    case 2:
        show_menu(text.c_str(), shown_input);
        break;
    default:
        walk_menu(text.c_str(), steps);
        show_menu(text.c_str(), shown_input);
        break;
    }
    check_display(root);
    return 0;
}
