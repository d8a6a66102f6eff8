// The diagnostic page print.
#pragma once

#include "server/pandel.h"

namespace pandel {

void lcd_set_cursor(pandel_ctx *ctx, int cursor);

} // namespace pandel
