// The input editor: digit entry and multi-tap letter entry into the active
// connection's input field.
#pragma once

#include "server/pandel.h"

namespace pandel {

// The twelve multi-tap strings; each begins with its key's own character.
extern const char *const key_letters[12];

// 0 after a repeated tap (which refreshed the screen itself), else 1 and
// the caller refreshes the screen.
int process_input_key(uiconn *conn, unsigned char key);
// Commits a pending multi-tap character of the active connection and
// refreshes the screen; the expiry of input_timer. arg: the pandel_ctx.
void char_input(void *ctx);
int same_key(unsigned char key, unsigned char pending);
unsigned char get_next_char(unsigned char key, unsigned char pending);
// Finishes the field; the committed text (possibly empty) is the string in
// conn->input, or an empty text when the connection has no input buffer.
const char *commit_input(uiconn *conn);

} // namespace pandel
