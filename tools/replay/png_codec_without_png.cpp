// A build without libpng (the cross build for the board): golden frames
// cannot be read or written, and every check says so.
#include "tools/replay/golden_frame.h"

namespace pandel::replay {

int png_decode(const std::vector<std::uint8_t> &, rgb_image &, std::string &error) {
    error = "golden frames need libpng, which this build of pandelctl lacks";
    return -1;
}

int png_encode(const rgb_image &, std::vector<std::uint8_t> &png) {
    png.clear();
    return -1;
}

} // namespace pandel::replay
