// PNG reading and writing for golden frames, on libpng's simplified API.
#include "tools/replay/golden_frame.h"

#include <png.h>

namespace pandel::replay {

namespace {
constexpr png_uint_32 largest_side = 4096;
} // namespace

int png_decode(const std::vector<std::uint8_t> &png, rgb_image &image, std::string &error) {
    // The version must be set before the first libpng call. The zeroed rest lets png_image_free
    // run even when an empty input skipped that call.
    png_image reader{};
    reader.version = PNG_IMAGE_VERSION;
    if (png.empty() || !png_image_begin_read_from_memory(&reader, png.data(), png.size())) {
        error = png.empty() ? "not a PNG: the file is empty"
                            : std::string("not a PNG: ") + reader.message;
        png_image_free(&reader);
        return -1;
    }
    if (reader.width > largest_side || reader.height > largest_side) {
        error = "a PNG of " + std::to_string(reader.width) + " x " + std::to_string(reader.height) +
                " pixels is larger than any frame";
        png_image_free(&reader);
        return -1;
    }
    // PNG_IMAGE_SIZE depends on the format, so the format comes first: 3 bytes a pixel, at most
    // 4096 * 4096 * 3 = 50331648 bytes.
    reader.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(reader));
    // With no background given, libpng lays transparent pixels over what the buffer already holds;
    // the vector's zeros are what make that black.
    if (!png_image_finish_read(&reader, nullptr, pixels.data(), 0, nullptr)) {
        error = std::string("the PNG cannot be decoded: ") + reader.message;
        png_image_free(&reader);
        return -1;
    }
    // The image is filled only after a full decode, so a failure leaves the caller's picture as it
    // was.
    image.width = static_cast<int>(reader.width);
    image.height = static_cast<int>(reader.height);
    image.pixels = std::move(pixels);
    return 0;
}

int png_encode(const rgb_image &image, std::vector<std::uint8_t> &png) {
    png.clear();
    // The encoder is not told the buffer's length, so a size that does not fit is refused here: a
    // 2 x 2 image must hold 12 bytes.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
        return -1;
    png_image writer{};
    writer.version = PNG_IMAGE_VERSION;
    writer.width = static_cast<png_uint_32>(image.width);
    writer.height = static_cast<png_uint_32>(image.height);
    writer.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // This first pass only measures the encoded size; the second one writes, and size then holds
    // the bytes really used.
    if (!png_image_write_get_memory_size(writer, size, 0, image.pixels.data(), 0, nullptr))
        return -1;
    png.resize(size);
    if (!png_image_write_to_memory(&writer, png.data(), &size, 0, image.pixels.data(), 0,
                                   nullptr)) {
        png.clear();
        return -1;
    }
    png.resize(size);
    return 0;
}

} // namespace pandel::replay
