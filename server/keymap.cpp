#include "server/keymap.h"

#include "platform/clock.h"
#include "platform/framework.h"
#include "server/factory_reset.h"
#include "server/keys.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
[[maybe_unused]] constexpr const char *source_name = "pandel";

// The keys whose press or release does more than give its character.
constexpr unsigned char key_back = find_key_named("back")->code;
constexpr unsigned char key_hold = find_key_named("hold")->code;
constexpr unsigned char key_ok = find_key_named("ok")->code;
constexpr unsigned char key_function = find_key_named("function")->code;
// The seconds counter must advance by more than this between the press and
// the release of key 3.
constexpr long long factory_reset_hold_seconds = 10;

keymap_state state;

// What the map needs of a key, without the names and labels of key_table:
// the daemon then carries no table of string pointers (each one a
// relocation in the position-independent binary) for them.
struct map_row {
    unsigned char code;
    unsigned char press;
    unsigned char release;
    unsigned char second;
    bool disarms;
};

constexpr std::size_t key_count = sizeof key_table / sizeof key_table[0];

constexpr std::array<map_row, key_count> make_map_rows() {
    std::array<map_row, key_count> rows{};
    for (std::size_t i = 0; i < key_count; ++i) {
        const key_row &key = key_table[i];
        rows[i] = map_row{key.code, key.press, key.release, key.second, key.disarms};
    }
    return rows;
}

constexpr std::array<map_row, key_count> map_rows = make_map_rows();

// For each key code (below the release bit), its row in map_rows plus one;
// 0: no key. One look-up per key byte, where a search would walk the rows.
constexpr std::array<unsigned char, key_release_bit> make_row_of_code() {
    std::array<unsigned char, key_release_bit> rows{};
    for (std::size_t i = 0; i < key_count; ++i)
        rows[key_table[i].code] = static_cast<unsigned char>(i + 1);
    return rows;
}

constexpr std::array<unsigned char, key_release_bit> row_of_code = make_row_of_code();

// The row of a key code (without the release bit), or nullptr.
const map_row *find_map_row(unsigned code) {
    const unsigned row = code < row_of_code.size() ? row_of_code[code] : 0;
    return row == 0 ? nullptr : &map_rows[row - 1];
}

unsigned char digit_block_key(pandel_ctx *ctx, const map_row &key) {
    if (state.hld_start == 1) {
        state.hld_inprogress = 1;
        state.hld_start = 0;
    }
    if (state.fcn_pressed != 1)
        return key.press;
    if (key.disarms) {
        state.fcn_pressed = 0;
        stop_timer(ctx->fcn_timer);
    }
    return key.second;
}

void arm_function_key(pandel_ctx *ctx) {
    trace_out("fcn pressed\n");
    if (state.fcn_pressed == 1)
        stop_timer(ctx->fcn_timer);
    start_timer(ctx->fcn_timer, 2);
    state.fcn_pressed = 1;
}

void press_of_key_3() {
    state.hld_start = !state.hld_start;
    platform_monotonic_time(&state.tv1);
    state.key3_press_seen = 1;
    trace_out("tv1.tv_sec %d\n", static_cast<int>(state.tv1.tv_sec));
}

// The release of key 3 ends a hold. A release whose press never reached the
// map (the map has just started, or the press came while no client was
// connected) has no press time to measure from: a stale tv1 would turn a
// short press into an erased device, so such a release counts as too early.
//
// Both ends of the hold are read on the monotonic clock, not the time of
// day: NTP, or a time set by the SIP server on a board without a clock chip,
// steps the time of day by hours, and a step during a short press must not
// turn it into an erased device (nor a step back hide a real hold).
void release_of_key_3_check() {
    platform_monotonic_time(&state.tv2);
    trace_out("tv2.tv_sec %d, tv1.tv_sec %d\n", static_cast<int>(state.tv2.tv_sec),
              static_cast<int>(state.tv1.tv_sec));
    const bool press_seen = state.key3_press_seen != 0;
    state.key3_press_seen = 0;
    const long long held =
        static_cast<long long>(state.tv2.tv_sec) - static_cast<long long>(state.tv1.tv_sec);
    if (press_seen && held > factory_reset_hold_seconds) {
        trace_out("factory reset\n");
        reset_syscfg();
        return;
    }
    trace_out("time is not enough\n");
    state.tv1 = state.tv2;
}

} // namespace

keymap_state &keymap() {
    return state;
}

void keymap_reset() {
    state = keymap_state{};
}

unsigned char keycode_nimbrel(pandel_ctx *ctx, unsigned char raw) {
    const map_row *key = find_map_row(raw & ~key_release_bit);
    if (key == nullptr)
        return 0;
    if ((raw & key_release_bit) != 0) {
        if (key->code == key_hold) {
            release_of_key_3_check();
            return 0;
        }
        return key->release;
    }
    if (key->second != 0)
        return digit_block_key(ctx, *key);
    switch (key->code) {
    case key_back:
        trace_out("hld_start %d, hld_progress %d\n", state.hld_start, state.hld_inprogress);
        break;
    case key_hold:
        press_of_key_3();
        break;
    case key_ok:
        state.hld_inprogress = 0;
        break;
    case key_function:
        arm_function_key(ctx);
        break;
    default:
        break;
    }
    return key->press;
}

void fcn_pressed_timeout(void *arg) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    trace_out("fcn pressed timeout\n");
    state.fcn_pressed = 0;
    stop_timer(ctx->fcn_timer);
}

} // namespace pandel
