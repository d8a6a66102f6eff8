// What every fuzzer of pandel stands on: virtual devices rooted in a private
// temporary directory, a manual clock (so that the factory reset's pause and
// every timer cost nothing), a silent debug log, and small helpers to build
// pictures and check descriptors. One world per process, made at first use.
#pragma once

#include "platform/clock.h"
#include "platform/virtual_devices.h"
#include "tests/support/bmp_writer.h"
#include "tests/support/device_setup.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pandel::fuzz {

struct fuzz_world {
    std::string root;
    manual_clock clock;
    std::unique_ptr<virtual_devices> devs;
};

// The process's world: devices installed with the display, the backlight
// line and the keypad; the clock installed; the log silenced.
fuzz_world &world();

// Files under the world's root that stand for device paths.
void write_file(const std::string &device_path, const std::string &bytes);
std::string read_file(const std::string &device_path);
void remove_file(const std::string &device_path);

// An uncompressed 24-bit BMP of width x height, 54-byte header, whose pixel
// colours follow from seed.
using testing::bmp_picture;

// The five pictures of the panel, each of its window's size, under
// "/usr/etc/icon".
void install_pictures();

// Descriptors the process holds right now.
using testing::open_descriptors;

// Once per process, for the fuzzers of the display alone: every module
// fresh, the panel open, and a root window of the whole panel, its pixels
// black, or with opaque_root a pattern in which no pixel is transparent (a
// backdrop read from the wrong place then shows as a wrong colour, not as
// white).
void open_display_once(bool opaque_root);

// A broken invariant: the message goes to standard error and the process
// aborts, which libFuzzer reports as a crash with the input that did it.
[[noreturn]] void broken(const char *what);

// Reads the fuzzer's bytes front to back; past the end every read is 0.
struct byte_reader {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    bool empty() const { return at >= size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
    // Up to n bytes (fewer at the end).
    std::string take(std::size_t n) {
        std::size_t k = n < size - at ? n : size - at;
        if (at >= size)
            k = 0;
        std::string s(reinterpret_cast<const char *>(data + at), k);
        at += k;
        return s;
    }
    std::string rest() { return take(size - at); }
};

} // namespace pandel::fuzz

// Every fuzzer defines this; libFuzzer, or the replay driver of the tests,
// calls it once per input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
