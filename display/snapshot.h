// A picture of the panel for people: the 61440-byte frame (18-bit pixels,
// top row first) as a PNG, for tests that want to look and the simulator.
#pragma once

#include <cstdint>
#include <vector>

namespace pandel {

// Each 6-bit channel v becomes v << 2 | v >> 4, so 63 is full white; every
// panel pixel becomes a scale x scale block (1..16). Returns 0, or -1 when
// scale is out of range or the encoder fails (png is then empty).
int frame_to_png(const std::uint8_t *frame, std::vector<std::uint8_t> &png, int scale = 1);

} // namespace pandel
