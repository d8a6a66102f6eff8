// The ways colour words become frame bytes, and a picture's bytes colour
// words. Every way gives the same bytes; they differ in how many pixels one
// instruction handles. The fastest the processor offers is chosen once, at
// start: AVX2 or SSSE3 on x86, NEON on ARM (Debian's armhf promises no
// NEON, so the board's processor is asked), the portable loops otherwise.
#pragma once

namespace pandel {

enum class conversion_path { portable, ssse3, avx2, neon };

// "portable", "ssse3", "avx2", "neon".
const char *conversion_path_name(conversion_path path);
// The path every conversion takes now.
conversion_path conversion_path_in_use();
// Whether this build on this processor can take path; portable always.
bool conversion_path_runs_here(conversion_path path);
// Makes every conversion take path, so that a test can compare the paths;
// false, and nothing changed, when path cannot run here. display_reset()
// goes back to the fastest.
bool use_conversion_path(conversion_path path);
// Back to the fastest path this processor can take.
void conversion_path_reset();

} // namespace pandel
