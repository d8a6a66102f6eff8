// The screen markup that clients send and the layouts it fills: the disp and
// notify sections of a screen text, the menu's prefixed lines, and the
// notify, disp and menu areas they are drawn in.
#include "display/window.h"

#include "display/frame_buffer.h"
#include "platform/framework.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace pandel {

namespace {
// Fixed word: the markup logs as "window", the source it was cut from.
constexpr const char *source_name = "window";

// An area window for one drawing: its place and colours, but no pixel
// array, which nothing would read: clearing an area paints root's picture
// or its background, and its text is drawn over that.
window *create_area_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                           std::int32_t bg, std::int32_t fg, const window *parent,
                           const char *name) {
    window *w = new_window_record(x, y, width, height, parent, name);
    if (w == nullptr)
        return nullptr;
    w->bg = bg;
    w->fg = fg;
    return w;
}

// draw_lines for an area window: its backdrop, then the lines.
void draw_area(const text_line *lines, const window *w) {
    paint_backdrop(*w);
    lay_out_lines(lines, w, false, true);
}

// The walks over a list stop at its first record with len 0; the last
// record is never filled, so that every walk ends inside the list.
[[maybe_unused]] bool ends_with_mark(const text_line (&list)[line_list_records]) {
    return list[line_list_max_lines].len == 0;
}

void clear_list(text_line (&list)[line_list_records]) {
    std::fill(std::begin(list), std::end(list), text_line{});
}

bool starts_with(const char *p, const char *end, const char *keyword) {
    const std::size_t n = std::strlen(keyword);
    return static_cast<std::size_t>(end - p) >= n && std::memcmp(p, keyword, n) == 0;
}

const font_desc *font_of_prefix(char letter) {
    switch (letter) {
    case 'L':
        return large_font;
    case 'M':
        return middle_font;
    case 'S':
        return small_font;
    default:
        return nullptr;
    }
}

void set_chars(text_line &line, const char *begin, std::size_t count) {
    count = std::min<std::size_t>(count, line_max_chars);
    std::memcpy(line.chars, begin, count);
    line.chars[count] = '\0';
}

} // namespace

namespace {

// Fills the disp and notify lists from a screen text of end - text bytes
// that starts with a keyword or a marker; returns the disp record the
// input marker names, or -1 without one.
int parse_screen_text(const char *text, const char *const end) {
    const char *p = text;
    // Lines ahead of the first section (a text that starts with a marker)
    // belong to no list and are dropped.
    text_line *list = nullptr;
    int next = 0;
    int marker = -1;
    // A keyword, marker or line cut short by the end of the text takes what
    // is there; nothing reads past the end.
    auto skip = [&](std::size_t n) {
        p += std::min<std::size_t>(n, static_cast<std::size_t>(end - p));
    };
    for (;;) {
        // A section keyword is followed by exactly one character, its newline.
        if (starts_with(p, end, "disp")) {
            skip(5);
            list = display.line_disp;
            clear_list(display.line_disp);
            next = 0;
        }
        if (starts_with(p, end, "notify")) {
            skip(7);
            list = display.line_notify;
            clear_list(display.line_notify);
            next = 0;
        }
        if (p == end)
            return marker;
        if (*p == '\n') {
            skip(1);
            continue;
        }
        if (starts_with(p, end, "<i")) {
            if (end - p > 2)
                marker = p[2] - '0';
            skip(4);
            continue;
        }
        const char prefix_letter = end - p > 1 ? p[1] : '\0';
        skip(2);
        const char *newline =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = newline != nullptr ? newline : end;
        // The eighth record stays the end mark: lines past the seventh are
        // dropped. An empty line takes its record and leaves it empty, which
        // ends the list there.
        if (list != nullptr && next < line_list_max_lines && line_end > p) {
            text_line &line = list[next];
            set_chars(line, p, static_cast<std::size_t>(line_end - p));
            line.len = static_cast<std::int32_t>(std::strlen(line.chars));
            line.font = font_of_prefix(prefix_letter);
        }
        ++next;
        p = line_end;
        skip(1);
    }
}

// The input shown after the text of the disp record the marker names, as
// far as the record holds.
void append_shown_input(int marker, const char *shown_input) {
    // Record 7 is the end mark and never receives the input.
    if (shown_input == nullptr || marker <= 0 || marker >= line_list_max_lines)
        return;
    text_line &line = display.line_disp[marker];
    const std::size_t have = std::strlen(line.chars);
    const std::size_t room = line_max_chars - have;
    const std::size_t add = std::min(room, std::strlen(shown_input));
    std::memcpy(line.chars + have, shown_input, add);
    line.chars[have + add] = '\0';
    line.len = static_cast<std::int32_t>(have + add);
}

} // namespace

void show_string(const char *text, const char *shown_input, int full) {
    clear_list(display.line_disp);
    clear_list(display.line_notify);
    if (text == nullptr)
        return;
    const char *const end = text + std::strlen(text);
    if (!starts_with(text, end, "disp") && !starts_with(text, end, "notify") &&
        !starts_with(text, end, "<i"))
        return;
    const int marker = parse_screen_text(text, end);

    if (display.line_notify[0].len > 0)
        draw_notify_window();
    if (display.line_disp[0].len == 0)
        return;
    append_shown_input(marker, shown_input);
    draw_disp_window(full);
}

void draw_notify_window() {
    assert(ends_with_mark(display.line_notify));
    int n = 0;
    for (text_line *line = display.line_notify; line->len != 0; ++line, ++n)
        line->font = small_font;
    // The strip grows by a line and two rows per line, plus two.
    display.notify_height = n * (small_font->height + 2) + 2;
    display.notify_window = create_area_window(0, 0, screen_width, display.notify_height, 0,
                                               0xFFFFFF, display.root, "notify");
    if (display.notify_window == nullptr)
        return;
    draw_area(display.line_notify, display.notify_window);
    destroy_window(display.notify_window);
    display.notify_window = nullptr;
}

void draw_disp_window(int full) {
    assert(ends_with_mark(display.line_disp));
    if (full == 0 && display.title_drawer != nullptr)
        display.title_drawer();
    for (text_line *line = display.line_disp; line->len != 0; ++line) {
        // The largest font in which the whole line fits the panel's width.
        line->font = small_font;
        if (screen_width / middle_font->width > line->len)
            line->font = middle_font;
        if (screen_width / large_font->width > line->len)
            line->font = large_font;
    }
    // Without full screen the title bar keeps rows 110..127.
    const int height = (full == 0 ? 110 : screen_height) - display.notify_height;
    display.disp_window = create_area_window(0, display.notify_height, screen_width, height, -1, 0,
                                             display.root, "disp");
    if (display.disp_window == nullptr)
        return;
    draw_area(display.line_disp, display.disp_window);
    destroy_window(display.disp_window);
    display.disp_window = nullptr;
}

void draw_menu_window() {
    assert(ends_with_mark(display.menu_line));
    for (text_line *line = display.menu_line; line->len != 0; ++line)
        line->font = small_font;
    // The menu covers the title bar's rows too.
    display.disp_window =
        create_area_window(0, display.notify_height, screen_width,
                           screen_height - display.notify_height, -1, 0, display.root, "disp");
    if (display.disp_window == nullptr)
        return;
    draw_area(display.menu_line, display.disp_window);
    destroy_window(display.disp_window);
    display.disp_window = nullptr;
}

namespace {

void fill_menu_line(text_line &line, const char *begin, const char *end) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::size_t>(end - begin), line_max_chars);
    end = begin + length;
    line.font = small_font;
    // len keeps the prefixes' cells: the line is centred as that many cells
    // and the extra ones at its end are blank.
    line.len = static_cast<std::int32_t>(length);
    const char *p = begin;
    while (p < end && *p == '<') {
        const char letter = end - p > 1 ? p[1] : '\0';
        if (letter == 'Z')
            line.align_left = 1;
        else if (letter == 'R')
            line.style = STYLE_REVERSE;
        else if (letter == 'F')
            line.style = STYLE_F;
        p += std::min<std::ptrdiff_t>(2, end - p);
    }
    set_chars(line, p, static_cast<std::size_t>(end - p));
}

} // namespace

void show_menu(const char *text, const char *shown_input) {
    clear_list(display.menu_line);
    if (text == nullptr)
        return;
    const bool with_input = shown_input != nullptr && shown_input[0] != '\0';
    const std::size_t text_length = std::strlen(text);
    const std::size_t length =
        with_input ? text_length + 1 + std::strlen(shown_input) : text_length;
    std::unique_ptr<char[]> work(new (std::nothrow) char[length + 1]);
    if (!work)
        return;
    if (with_input)
        snprintf(work.get(), length + 1, "%s\n%s", text, shown_input);
    else
        std::memcpy(work.get(), text, length + 1);

    // Every line takes a record, an empty one too (which ends the menu).
    const char *p = work.get();
    const char *const end = p + length;
    for (int index = 0; index < line_list_max_lines; ++index) {
        const char *newline =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *line_end = newline != nullptr ? newline : end;
        fill_menu_line(display.menu_line[index], p, line_end);
        if (newline == nullptr)
            break;
        p = newline + 1;
    }
    draw_menu_window();
    work.reset();
    // Fixed words: log readers match this trace with its line number,
    // 1015, as it has always been printed; it is not this line.
    trace_err("%s:%s:%d: sync fb\n", source_name, "show_menu", 1015);
    sync_fb();
}

} // namespace pandel
