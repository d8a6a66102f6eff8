#include "server/keymap.h"

#include "platform/clock.h"
#include "platform/framework.h"
#include "server/factory_reset.h"

#include <cstdio>

namespace pandel {

namespace {

// Fixed word: log readers know the server core's lines as "pandel".
[[maybe_unused]] constexpr const char *source_name = "pandel";

constexpr unsigned char key_function = 115;
constexpr unsigned char release_of_key_3 = 0x80 | 3;
// The seconds counter must advance by more than this between the press and
// the release of key 3.
constexpr long long factory_reset_hold_seconds = 10;

keymap_state state;

struct digit_key {
    unsigned char code;
    unsigned char plain;
    unsigned char second; // while the function key is armed
    bool disarms;
};

// The 4 x 3 digit block: row in the high four bits (5 at the top), column in
// the low four (3 at the left).
constexpr digit_key digit_block[] = {
    {33, '#', 'R', false}, {34, '0', 'y', false}, {35, '*', '*', false}, {49, '9', 'p', false},
    {50, '8', 'a', false}, {51, '7', 'q', false}, {65, '6', 'E', true},  {66, '5', 'L', false},
    {67, '4', 'M', true},  {81, '3', 's', true},  {82, '2', 'g', false}, {83, '1', 'G', false},
};

const digit_key *find_digit_key(unsigned char raw) {
    for (const digit_key &key : digit_block)
        if (key.code == raw)
            return &key;
    return nullptr;
}

unsigned char digit_block_key(pandel_ctx *ctx, const digit_key &key) {
    if (state.hld_start == 1) {
        state.hld_inprogress = 1;
        state.hld_start = 0;
    }
    if (state.fcn_pressed != 1)
        return key.plain;
    if (key.disarms) {
        state.fcn_pressed = 0;
        stop_timer(ctx->fcn_timer);
    }
    return key.second;
}

unsigned char arm_function_key(pandel_ctx *ctx) {
    trace_out("fcn pressed\n");
    if (state.fcn_pressed == 1)
        stop_timer(ctx->fcn_timer);
    start_timer(ctx->fcn_timer, 2);
    state.fcn_pressed = 1;
    return 'z';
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
    if (const digit_key *key = find_digit_key(raw))
        return digit_block_key(ctx, *key);

    switch (raw) {
    case 1:
        trace_out("hld_start %d, hld_progress %d\n", state.hld_start, state.hld_inprogress);
        return 'B';
    case 2:
        return 'Y';
    case 3:
        press_of_key_3();
        return 'h';
    case 17:
        state.hld_inprogress = 0;
        return 'S';
    case 18:
        return 'C';
    case 19:
        return 'V';
    case 97:
        return 'W';
    case 98:
        return 'w';
    case 113:
        return 'r';
    case 114:
        return 'l';
    case key_function:
        return arm_function_key(ctx);
    case 0x80 | 1:
        return 'b';
    case 0x80 | 2:
        return 'Z';
    case release_of_key_3:
        release_of_key_3_check();
        return 0;
    case 0x80 | 17:
        return 'A';
    case 0x80 | 18:
        return 0xC1;
    default:
        return 0;
    }
}

void fcn_pressed_timeout(void *arg) {
    auto *ctx = static_cast<pandel_ctx *>(arg);
    trace_out("fcn pressed timeout\n");
    state.fcn_pressed = 0;
    stop_timer(ctx->fcn_timer);
}

} // namespace pandel
