// pandel-doc-screens: renders two panel screens for the documentation from a
// real run of the display code on virtual devices, with the generated
// pictures:
//
//   pandel-doc-screens <picture directory> <output directory>
//
// startup.png is the frame that start-up writes; text-screen.png the frame
// after a client has set the wallpaper, shown a text screen with a notify
// strip and set the mute, pending-call and volume icons. Each panel pixel
// becomes a 2 x 2 block.
#include "display/nb_window.h"
#include "display/bmp.h"
#include "display/snapshot.h"
#include "display/window.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/virtual_devices.h"
#include "server/core_state.h"
#include "server/pandel.h"
#include "server/screen.h"
#include "system/registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace pandel;

constexpr int png_scale = 2;

bool save_frame(const std::vector<std::uint8_t> &frame, const std::string &path) {
    std::vector<std::uint8_t> png;
    if (frame.size() != shadow_fb_size || frame_to_png(frame.data(), png, png_scale) != 0) {
        std::fprintf(stderr, "pandel-doc-screens: no frame for %s\n", path.c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "pandel-doc-screens: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// The settings record with the extension number the title shows.
bool write_settings(const std::string &root, const std::string &text) {
    std::ofstream region(root + "/dev/syscfg", std::ios::binary | std::ios::trunc);
    const std::string blank(36864, '\0');
    region.write(blank.data(), static_cast<std::streamsize>(blank.size()));
    region.close();
    return region && write_registry("syscfg", text.data(), static_cast<int>(text.size())) ==
                         static_cast<int>(text.size());
}

// The 'B' command's work for one icon: into the frame buffer, then the frame.
void status_icon(const char *path, window *slot) {
    load_image_to_window(path, slot);
    sync_fb();
}

int run(const std::string &pictures, const std::string &out_dir, const std::string &root) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/usr/etc/icon", ec);
    for (const char *name : {"startup.bmp", "wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"}) {
        std::filesystem::copy_file(pictures + "/" + name, root + "/usr/etc/icon/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "pandel-doc-screens: %s/%s: %s\n", pictures.c_str(), name,
                         ec.message().c_str());
            return 1;
        }
    }

    virtual_devices devs(root);
    devs.add_display_and_gpio();
    devs.keep_events = false;
    manual_clock clock;
    set_devices(&devs);
    set_clock(&clock);
    // "Extension 42" ends at x = 127, clear of the pending-call icon.
    if (!write_settings(root, "SIP_LOCAL_PHONE_NUM=\"42\"\n")) {
        std::fprintf(stderr, "pandel-doc-screens: cannot write the settings\n");
        return 1;
    }

    nb_windows_init();
    bool ok = save_frame(devs.last_frame(), out_dir + "/startup.png");

    // 'W': wallpaper and title bar.
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root);
    pandel_load_title();

    // 'T': a text screen under the title bar, with a notify strip.
    const char text[] = "disp\n<MIncoming call\n\nnotify\n<SAnswer    Mute    Reject\n";
    uiconn conn{};
    conn.mode = UI_MODE_TEXT;
    conn.text_size = sizeof text + PAYLOAD_SLACK;
    conn.text = std::make_unique<char[]>(conn.text_size);
    std::memcpy(conn.text.get(), text, sizeof text);
    pandel_ctx ctx{};
    ctx.active = &conn;
    pandel_update_screen(&ctx);

    // 'B': mute on, a pending call, volume 3.
    status_icon("/usr/etc/icon/mute.bmp", nb_windows().mute_window);
    status_icon("/usr/etc/icon/call.bmp", nb_windows().pending_window);
    nb_windows().show_vol_state = 3;
    show_vol_icon(3);
    sync_fb();
    ok = save_frame(devs.last_frame(), out_dir + "/text-screen.png") && ok;

    core_reset();
    set_clock(nullptr);
    set_devices(nullptr);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pandel-doc-screens <picture directory> <output directory>\n");
        return 2;
    }
    std::string root = (std::filesystem::temp_directory_path() / "pandel-doc-XXXXXX").string();
    if (mkdtemp(root.data()) == nullptr) {
        std::perror("pandel-doc-screens: mkdtemp");
        return 1;
    }
    const int status = run(argv[1], argv[2], root);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}
