#include "server/menu.h"

#include "server/lcdctl.h"
#include "server/pandel.h"

#include <cstdio>
#include <cstring>

namespace pandel {

namespace {

// A row of more than this many characters wraps.
constexpr int row_width = PAGE_COLUMNS;
// The selection was already in display row 6 or below: the page follows.
constexpr int page_follow_cursor = 6 * PAGE_COLUMNS - 1;

// Steps p over one display row: up to the next '\n', which is consumed with
// the row, or 26 characters, a '\n' right behind them belonging to the same
// row.
const char *skip_row(const char *p) {
    for (int col = 0; col < row_width && *p != '\0' && *p != '\n'; ++col)
        ++p;
    if (*p == '\n')
        ++p;
    return p;
}

// A start offset at or past the end of the text names no row.
bool starts_inside(const char *text, int start) {
    return static_cast<std::size_t>(static_cast<unsigned>(start)) < std::strlen(text);
}

} // namespace

int line_count(const char *text) {
    if (!text)
        return 0;
    int column = 0;
    int count = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        ++column;
        if (*p == '\n') {
            column = 0;
            ++count;
        }
        if (column > row_width) {
            ++count;
            column = 0;
        }
    }
    return count;
}

int can_line_down(const char *text, int start) {
    if (!text || !starts_inside(text, start))
        return 0;
    const char *p = text + start;
    for (int row = 0; row < PAGE_ROWS; ++row) {
        if (*p == '\0')
            return 0;
        p = skip_row(p);
    }
    if (*p == '\0')
        return 0;
    if (*p == '\n')
        ++p;
    return *p != '\0' ? 1 : 0;
}

void line_down(uiconn *conn) {
    const char *text = conn->text.get();
    if (!text)
        return;
    const int len = static_cast<int>(std::strlen(text));
    const int lines = line_count(text);

    const int old_sel = conn->sel_pos;
    if (old_sel >= 0 && old_sel < len) {
        for (int i = old_sel; i < len; ++i) {
            // A line longer than 27 characters is selected in parts.
            if (i - old_sel > row_width || text[i] == '\n') {
                conn->sel_pos = i + 1;
                break;
            }
        }
    }

    const int old_cursor = conn->cursor;
    if (conn->cursor < row_width * lines)
        conn->cursor += row_width;

    if (old_cursor > page_follow_cursor && can_line_down(text, conn->page_pos)) {
        // The page moves by its first row, by the same rule as the rows
        // themselves: a '\n' right behind a wrapped row goes with it.
        conn->page_pos +=
            static_cast<int>(skip_row(text + conn->page_pos) - (text + conn->page_pos));
        SCR_writebuf(text, conn->page_pos, conn->page);
    }
}

void line_down_steps(uiconn *conn, long count) {
    for (long i = 0; i < count; ++i) {
        const int sel = conn->sel_pos;
        const int cursor = conn->cursor;
        const int page = conn->page_pos;
        line_down(conn);
        // line_down depends on nothing else: a step that moved nothing is
        // the last one that could.
        if (conn->sel_pos == sel && conn->cursor == cursor && conn->page_pos == page)
            return;
    }
}

int detect_if_have_menu_choice(const char *text) {
    return text && std::strchr(text, '\n') != nullptr ? 1 : 0;
}

int menu_choice(const char *text, int n) {
    if (!text)
        return 0;
    int count = 0;
    for (int i = 0; i < n && text[i] != '\0'; ++i)
        if (text[i] == '\n')
            ++count;
    return count;
}

void SCR_writebuf(const char *text, int start, char *page) {
    if (!text)
        return;
    trace_out("text %s, pos %d \n", text, start);
    if (!starts_inside(text, start))
        return;
    const char *p = text + start;
    for (int row = 0; row < PAGE_ROWS; ++row) {
        if (*p == '\0')
            return;
        char *cells = page + row * PAGE_COLUMNS;
        for (int col = 0; col < PAGE_COLUMNS && *p != '\0'; ++col) {
            if (*p == '\n') {
                cells[col] = ' ';
            } else {
                cells[col] = *p;
                ++p;
            }
        }
        if (*p == '\n')
            ++p;
    }
}

void SCR_printscr(pandel_ctx *ctx, const char *page) {
    for (int row = 0; row < PAGE_ROWS; ++row) {
        char line[PAGE_COLUMNS + 1] = {};
        std::memcpy(line, page + row * PAGE_COLUMNS, PAGE_COLUMNS);
        trace_out("row %d: line %s\n", row, line);
    }
    std::memcpy(ctx->page, page, PAGE_CELLS);
}

void set_cursor(pandel_ctx *ctx, int cursor) {
    lcd_set_cursor(ctx, cursor);
}

} // namespace pandel
