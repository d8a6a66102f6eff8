#include "server/lcdctl.h"

#include "platform/framework.h"
#include "server/menu.h"
#include "server/pandel.h"

#include <cstdint>
#include <cstring>

namespace pandel {

namespace {

constexpr const char *source_name = "lcdctl";

} // namespace

void lcd_set_cursor(pandel_ctx *ctx, int cursor) {
    if (!ctx || !ctx->active)
        return;
    const char *page = ctx->active->page;
    SCR_printscr(ctx, page);
    if (cursor == 0)
        return;
    // Taken as a byte, so a cursor that deletes drove below 0 names the
    // last row.
    auto y = static_cast<std::uint8_t>(cursor / PAGE_COLUMNS);
    if (y > PAGE_ROWS - 1)
        y = PAGE_ROWS - 1;
    char row[PAGE_COLUMNS + 1] = {};
    std::memcpy(row, page + y * PAGE_COLUMNS, PAGE_COLUMNS);
    PANDEL_LOG(4, "y=%d %s", y, row);
}

} // namespace pandel
