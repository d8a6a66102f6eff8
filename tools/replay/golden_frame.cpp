/*
 * Checks a PNG frame from the panel against a golden PNG on disk, and replaces the golden one on
 * request. check_golden_frame decodes both pictures and insists on equal sizes before comparing,
 * since the pixel helpers index both buffers with one width. A mismatch becomes a message and a
 * diff picture whose name comes from the golden path; a match or an update removes that picture.
 * Both kinds of file go through the same write-then-rename helper.
 */
#include "tools/replay/golden_frame.h"

#include "platform/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pandel::replay {

namespace {

constexpr std::uint32_t marked = 0xff00ff;

// Packs one pixel as 0xRRGGBB: the bytes 12 34 56 hex give 0x123456. There is no range check, so
// the caller must make sure that pixel * 3 + 2 lies inside the buffer.
std::uint32_t colour_at(const rgb_image &image, std::size_t pixel) {
    const std::uint8_t *p = image.pixels.data() + pixel * 3;
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

std::string colour_text(std::uint32_t colour) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06x", static_cast<unsigned>(colour));
    return text;
}

bool read_file(const std::string &path, std::vector<std::uint8_t> &bytes, std::string &error) {
    std::string text;
    if (!read_input_file(path, picture_file_limit, text, error))
        return false;
    bytes.assign(text.begin(), text.end());
    return true;
}

// Written beside the target and renamed over it, so that a run stopped half
// way never leaves a cut-off golden picture behind.
bool write_file(const std::string &path, const std::vector<std::uint8_t> &bytes,
                std::string &error) {
    // The temporary file sits in the target's own directory, so the rename does not have to cross
    // file systems.
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        out.close();
        // A failed open, write or close leaves the stream in a failed state, so one test after
        // close covers all three. A test before it would miss errors from the last flush.
        if (!out) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace

frame_difference compare_images(const rgb_image &golden, const rgb_image &current) {
    frame_difference d;
    const std::size_t pixels = golden.pixels.size() / 3;
    for (std::size_t i = 0; i < pixels && i * 3 < current.pixels.size(); ++i) {
        std::uint32_t want = colour_at(golden, i);
        std::uint32_t got = colour_at(current, i);
        if (want == got)
            continue;
        // Only the first mismatch sets the position. With a width of 128, pixel 300 is x = 300 %
        // 128 = 44 and y = 300 / 128 = 2.
        if (d.count == 0) {
            d.x = static_cast<int>(i % static_cast<std::size_t>(golden.width));
            d.y = static_cast<int>(i / static_cast<std::size_t>(golden.width));
            d.golden = want;
            d.current = got;
        }
        ++d.count;
    }
    return d;
}

rgb_image difference_image(const rgb_image &golden, const rgb_image &current) {
    rgb_image out = current;
    const std::size_t pixels = out.pixels.size() / 3;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t *p = out.pixels.data() + i * 3;
        // A pixel for which golden has no bytes counts as differing, and the short circuit keeps
        // colour_at inside the golden buffer.
        bool differs =
            i * 3 + 2 >= golden.pixels.size() || colour_at(golden, i) != colour_at(current, i);
        // Shifting marked by 16, 8 and 0 yields ff, 00 and ff for the three channels; a channel of
        // 200 in an equal pixel becomes 50.
        for (int c = 0; c < 3; ++c)
            p[c] = differs ? static_cast<std::uint8_t>(marked >> (16 - 8 * c))
                           : static_cast<std::uint8_t>(p[c] / 4);
    }
    return out;
}

rgb_image side_by_side_image(const rgb_image &golden, const rgb_image &current) {
    const rgb_image parts[3] = {golden, current, difference_image(golden, current)};
    const int scale = side_by_side_scale;
    rgb_image out;
    // For a frame 128 wide each part takes 128 * 3 = 384 columns, so the picture is 3 * 384 + 2 *
    // 8 = 1168 wide and the parts begin at 0, 392 and 784.
    out.width = 3 * current.width * scale + 2 * side_by_side_gap;
    out.height = current.height * scale;
    // The whole picture starts out grey and the loops write only the three parts, so the gaps keep
    // this colour.
    out.pixels.assign(static_cast<std::size_t>(out.width) * out.height * 3, side_by_side_grey);
    for (int part = 0; part < 3; ++part) {
        const int left = part * (current.width * scale + side_by_side_gap);
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < current.width * scale; ++x) {
                // Integer division repeats each source pixel: output columns 3, 4 and 5 read
                // source column 1. The current frame's width serves for the golden part too, which
                // relies on equal sizes.
                const std::size_t from =
                    (static_cast<std::size_t>(y / scale) * current.width + x / scale) * 3;
                const std::size_t to = (static_cast<std::size_t>(y) * out.width + left + x) * 3;
                for (int c = 0; c < 3; ++c)
                    out.pixels[to + c] = from + 2 < parts[part].pixels.size()
                                             ? parts[part].pixels[from + c]
                                             : std::uint8_t{0};
            }
        }
    }
    return out;
}

std::string diff_path_for(const std::string &golden_path) {
    const std::string suffix = ".png";
    // The match is case sensitive and needs something before the suffix: "a.PNG" becomes
    // "a.PNG.diff.png", and a bare ".png" becomes ".png.diff.png".
    if (golden_path.size() > suffix.size() &&
        golden_path.compare(golden_path.size() - suffix.size(), suffix.size(), suffix) == 0)
        return golden_path.substr(0, golden_path.size() - suffix.size()) + ".diff.png";
    return golden_path + ".diff.png";
}

frame_check check_golden_frame(const std::string &golden_path,
                               const std::vector<std::uint8_t> &current_png, std::string &message) {
    rgb_image current;
    std::string error;
    // The current frame is decoded first, so a build without libpng stops here before the golden
    // file is read.
    if (png_decode(current_png, current, error) < 0) {
        message = "the panel's frame: " + error;
        return frame_check::failed;
    }
    std::vector<std::uint8_t> golden_png;
    if (!read_file(golden_path, golden_png, error)) {
        message = error + " (run with --update-frames to write it from the panel)";
        return frame_check::failed;
    }
    rgb_image golden;
    if (png_decode(golden_png, golden, error) < 0) {
        message = golden_path + ": " + error;
        return frame_check::failed;
    }
    if (golden.width != current.width || golden.height != current.height) {
        message = golden_path + " is " + std::to_string(golden.width) + " x " +
                  std::to_string(golden.height) + " pixels, the panel " +
                  std::to_string(current.width) + " x " + std::to_string(current.height) +
                  " (a golden frame is a snapshot at scale 1)";
        return frame_check::failed;
    }
    const std::string diff_path = diff_path_for(golden_path);
    frame_difference d = compare_images(golden, current);
    if (d.count == 0) {
        // The result is ignored because there need not be a diff picture to remove.
        std::remove(diff_path.c_str());
        return frame_check::same;
    }
    message = "the frame differs from " + golden_path + " in " + std::to_string(d.count) +
              (d.count == 1 ? " pixel" : " pixels") + ", the first at x=" + std::to_string(d.x) +
              " y=" + std::to_string(d.y) + " from the top left: " + colour_text(d.golden) +
              " expected, " + colour_text(d.current) + " now";
    std::vector<std::uint8_t> diff_png;
    // From here on the result is differs whatever happens to the picture; a failure to encode or
    // write it is only added to the message.
    if (png_encode(side_by_side_image(golden, current), diff_png) < 0)
        message += "; the difference picture could not be encoded";
    else if (!write_file(diff_path, diff_png, error))
        message += "; " + error;
    else
        message += "; expected | now | the differing pixels marked: " + diff_path;
    return frame_check::differs;
}

int update_golden_frame(const std::string &golden_path,
                        const std::vector<std::uint8_t> &current_png, std::string &error) {
    rgb_image current;
    // Decoding is only a check here: the pixels are dropped and the bytes are written as received,
    // without encoding them again. A frame that does not decode never replaces the old golden
    // file.
    if (png_decode(current_png, current, error) < 0) {
        error = "the panel's frame: " + error;
        return -1;
    }
    if (!write_file(golden_path, current_png, error))
        return -1;
    std::remove(diff_path_for(golden_path).c_str());
    return 0;
}

} // namespace pandel::replay
