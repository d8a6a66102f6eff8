// The panel's frame buffer and the windows it is composed from, the text
// layout built on the bitmap fonts, and the screen markup that clients send.
//
// Coordinates: x 0..159 from the left edge, y 0..127 from the bottom row
// upward. A window is placed by its lower-left corner. Colours are words
// 0x00RRGGBB; -1 is transparent. Nothing here reaches the panel until
// sync_fb runs; the drawing calls only change shadow_fb, and pixels that
// fall off the panel are dropped.
#pragma once

#include "display/font.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pandel {

constexpr int screen_width = 160;
constexpr int screen_height = 128;
// 128 rows x 160 pixels x 3 bytes, top row first.
constexpr std::size_t shadow_fb_size = 61440;

constexpr std::int32_t colour_transparent = -1;

struct window {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x = 0;
    std::int32_t x_end = 0; // x + width - 1
    std::int32_t y = 0;
    std::int32_t y_end = 0; // y + height - 1
    // Blue, green, red bytes for bm2sync, first row = top row. Borrowed from
    // the image loader for the one conversion; never freed here.
    const std::uint8_t *image_data = nullptr;
    // width * height colour words, [r * width + c] = column x + c, row y_end - r.
    std::unique_ptr<std::int32_t[]> pixels;
    const window *parent = nullptr; // only read at creation, for inheritance
    const char *name = nullptr;     // kept by reference, never read
    std::int32_t bg = 0;
    std::int32_t fg = 0;
    // Non-zero: the window is its own backdrop (its pixels hold a picture);
    // otherwise the backdrop of a transparent window is root.
    std::int32_t own_pixels = 0;
};

constexpr std::int32_t STYLE_PLAIN = 0;
constexpr std::int32_t STYLE_REVERSE = 1; // white on black cells
constexpr std::int32_t STYLE_F = 2;       // drawn like STYLE_PLAIN

constexpr int text_line_chars = 64;
// A list of text lines ends at its first record with len 0; the line lists
// hold 8 records so that at most 7 lines are followed by that end mark.
constexpr int line_list_records = 8;
constexpr int line_list_max_lines = line_list_records - 1;
constexpr int line_max_chars = text_line_chars - 1;

struct text_line {
    std::int32_t len;        // character cells to draw; 0 ends the list
    std::int32_t align_left; // 1: starts at x = 0; otherwise centred
    std::int32_t style;      // STYLE_PLAIN, STYLE_REVERSE or STYLE_F
    const font_desc *font;
    // Cell i shows glyph (unsigned char)chars[i]; cells past the text (and
    // past 64) are glyph 0, blank.
    char chars[text_line_chars];
};

// The display's process-wide state. The furniture code fills in root and
// oled_fd at start-up (nb_windows_init) and installs title_drawer.
struct display_state {
    std::uint8_t shadow_fb[shadow_fb_size] = {};
    // The full-screen 160 x 128 window behind every transparent pixel; its
    // pixels hold the start-up picture and later the wallpaper.
    window *root = nullptr;
    // "/dev/glcd", opened read-write by nb_windows_init; -1 until then. Not
    // a default here: with every default zero the state, frame buffer and
    // all, is zero-filled memory instead of 63 KiB of the program file.
    int oled_fd;
    // Rows 0 .. notify_height - 1 belong to the notify strip; the disp and
    // menu areas start above it. Only a screen with notify lines changes it.
    int notify_height = 0;
    text_line line_disp[line_list_records] = {};
    text_line line_notify[line_list_records] = {};
    text_line menu_line[line_list_records] = {};
    // The area being drawn; set only while draw_*_window runs.
    window *notify_window = nullptr;
    window *disp_window = nullptr;
    // Redraws the title bar above the disp area. The disp layout calls it
    // whenever it is not drawn full screen; the furniture code installs
    // pandel_load_title here. nullptr: the title rows are left as they are.
    void (*title_drawer)() = nullptr;
};

// The display's record, for everything outside display/; the display's own
// files reach it as `display` (display/frame_buffer.h).
display_state &display_record();

// Back to the state at process start: a black frame, no root (the old one is
// destroyed), oled_fd -1 (not closed: its opener owns it), notify_height 0,
// empty lists, no title_drawer.
void display_reset();

// Returns nullptr when an allocation fails (or a size is negative). With
// inherit non-zero and a parent given, a negative bg or fg is replaced by
// the parent's. Every pixel starts as the resulting bg.
window *create_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      std::int32_t bg, std::int32_t fg, const window *parent, const char *name,
                      std::int32_t inherit, std::int32_t own_pixels);
void destroy_window(window *w);
// image_data must hold 3 * width * height bytes; the loader checks that.
void bm2sync(window *w);
void show_window(const window *w);
// What show_window paints for a window of this place and size whose every
// pixel is colour, without the window.
void show_colour(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                 std::int32_t colour);
// Repaints the window's rectangle from its backdrop: its own pixels, root
// (bg -1) or bg. The pixel array is left alone.
void clear_window(const window *w);
// Requests 161, 8 and 12, then the whole frame in one write; failures are
// reported on stderr and the next call sends the frame again.
void sync_fb();

// Renders one glyph into a cell window of exactly the font's size; clear
// glyph pixels of a transparent cell show the backdrop beneath.
void font2window(unsigned char character, window *cell, const window *backdrop,
                 const font_desc *font);
// Repaints the window's backdrop and lays the lines out, one third of the
// spare rows above them, each line centred or (align_left 1) at x = 0.
void draw_lines(const text_line *lines, const window *w);
// As draw_lines, but every line centred and in the window's colours.
void draw_lines_in_window(const text_line *lines, const window *w);
// draw_lines_in_window for an own-picture window that has just been shown:
// the frame buffer holds its picture already, which the repaint would only
// write again.
void draw_lines_in_shown_window(const text_line *lines, const window *w);

// Parses a screen text ("disp" / "notify" sections, "<i" input marker) into
// line_disp and line_notify and draws them; shown_input goes into the
// marked disp line. full: no title bar. Does not sync.
void show_string(const char *text, const char *shown_input, int full);
// Lays a menu text out (prefixes "<Z" left, "<R" reversed, "<F"), with
// shown_input as one more line, and syncs.
void show_menu(const char *text, const char *shown_input);
void draw_notify_window();
void draw_disp_window(int full);
void draw_menu_window();

} // namespace pandel
