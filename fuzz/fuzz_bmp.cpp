// Picture files through the BMP reader and into windows of each size the
// panel uses. The file is the fuzzer's input, written where the server looks
// for its pictures. A loader may refuse a file, but a refused file must
// leave the window's pixels as they were and hand out no buffer; an
// accepted one must describe a buffer of exactly the size it claims.
#include "display/bmp.h"
#include "display/window.h"
#include "fuzz/fuzz_env.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pandel::fuzz {
namespace {

constexpr const char *picture_path = "/usr/etc/icon/wallpaper.bmp";

struct target {
    int x, y, width, height, own_pixels;
};
// root, the title bar, a status icon slot.
constexpr target targets[] = {
    {0, 0, 160, 128, 0},
    {0, 110, 160, 18, 1},
    {144, 112, 16, 16, 0},
};

std::int32_t le32(const std::string &file, std::size_t offset) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[offset + i])) << (8 * i);
    return static_cast<std::int32_t>(v);
}

// What the reader must have concluded from the header alone.
void check_info(const std::string &file, int result, const bmp_info &info) {
    if (result != 0) {
        if (info.pixel_bytes != nullptr)
            broken("a refused picture handed out pixel bytes");
        return;
    }
    if (file.size() < 50)
        broken("a picture without a whole header was accepted");
    const std::int32_t data_offset = le32(file, 10);
    if (info.width != le32(file, 18) || info.height != le32(file, 22) ||
        info.file_size != le32(file, 2) || info.colours_used != le32(file, 46))
        broken("header fields read from the wrong place");
    if (data_offset < 0 || info.width < 0 || info.height < 0 || info.file_size <= data_offset)
        broken("a picture with a rejected header field was accepted");
    if (info.pixel_bytes == nullptr ||
        info.pixel_count != static_cast<std::size_t>(info.file_size - data_offset))
        broken("the pixel buffer is not of the size the header gives");
    // The bytes read are the file's, from the data offset on; the rest is
    // the black tail of a file shorter than its header claims.
    const std::size_t from = static_cast<std::size_t>(data_offset);
    const std::size_t have = file.size() > from ? file.size() - from : 0;
    const std::size_t n = std::min(have, info.pixel_count);
    if (n == 0)
        broken("a picture without pixel bytes was accepted");
    if (std::memcmp(info.pixel_bytes, file.data() + from, n) != 0)
        broken("pixel bytes differ from the file");
    // Only the start of a large claimed tail is looked at: it stays untouched.
    const std::size_t tail_end = std::min(info.pixel_count, n + 65536);
    for (std::size_t i = n; i < tail_end; ++i)
        if (info.pixel_bytes[i] != 0)
            broken("the missing tail is not zero");
}

} // namespace
} // namespace pandel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace pandel;
    using namespace pandel::fuzz;
    open_display_once(false);
    std::string file(reinterpret_cast<const char *>(data), size);
    // The reader allocates what the file size field claims, lazily zeroed.
    // Claims of megabytes to gigabytes take the same path as one of a few
    // kilobytes past the end, only far slower under the sanitizers, so they
    // are folded below 1 MiB; negative ones stay as they are.
    if (file.size() >= 6) {
        const std::int32_t claimed = le32(file, 2);
        if (claimed > (1 << 20)) {
            const std::uint32_t folded = static_cast<std::uint32_t>(claimed) & 0xFFFFF;
            for (int i = 0; i < 4; ++i)
                file[2 + i] = static_cast<char>(folded >> (8 * i));
        }
    }
    write_file(picture_path, file);

    bmp_info info{};
    std::memset(&info, 0x5A, sizeof info);
    int result = getBMPdata(&info, picture_path);
    check_info(file, result, info);
    if (result == 0)
        std::free(info.pixel_bytes);

    for (const target &t : targets) {
        window *w = create_window(t.x, t.y, t.width, t.height, -1, 0, display_record().root, "fuzz",
                                  0, t.own_pixels);
        if (w == nullptr)
            broken("window not created");
        const std::size_t count = static_cast<std::size_t>(t.width) * t.height;
        for (std::size_t i = 0; i < count; ++i)
            w->pixels[i] = static_cast<std::int32_t>(0x00ABCDEF ^ i);
        std::vector<std::int32_t> before(w->pixels.get(), w->pixels.get() + count);
        load_image_to_window(picture_path, w);
        if (w->image_data != nullptr)
            broken("the window kept a pointer to freed pixel bytes");
        const bool changed = std::memcmp(before.data(), w->pixels.get(), count * 4) != 0;
        // A picture that cannot fill the window leaves it alone.
        const bool fills = result == 0 && info.pixel_count >= count * 3;
        if (changed && !fills)
            broken("a picture that cannot fill the window changed it");
        if (fills) {
            for (std::size_t i = 0; i < count; ++i) {
                const std::size_t at = 54 + 3 * i; // checked below only for offset 54
                if (le32(file, 10) != 54 || at + 2 >= file.size())
                    break;
                const auto b = [&](std::size_t k) {
                    return static_cast<std::int32_t>(static_cast<std::uint8_t>(file[at + k]));
                };
                if (w->pixels[i] != (b(0) | b(1) << 8 | b(2) << 16))
                    broken("a pixel is not the file's blue, green, red");
            }
        }
        destroy_window(w);
    }
    for (std::uint8_t byte : display_record().shadow_fb)
        if (byte > 0x3F)
            broken("frame byte with more than six bits");
    return 0;
}
