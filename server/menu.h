// The menu selection and the diagnostic text page that follows it.
#pragma once

#include "server/pandel.h"

namespace pandel {

int line_count(const char *text);
int can_line_down(const char *text, int start);
void line_down(uiconn *conn);
// Up to count steps of line_down, ending early once the selection and the
// page no longer move.
void line_down_steps(uiconn *conn, long count);
int detect_if_have_menu_choice(const char *text);
int menu_choice(const char *text, int n);
void SCR_writebuf(const char *text, int start, char *page);
void SCR_printscr(pandel_ctx *ctx, const char *page);
void set_cursor(pandel_ctx *ctx, int cursor);

} // namespace pandel
