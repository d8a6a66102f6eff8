/*
 * Sets up a working display inside the benchmark process without a real panel. A temporary device
 * root is filled with pictures and settings, null_panel_devices maps absolute paths into it and
 * counts whole frames sent to the panel, and display_bench installs that layer, starts the display
 * and owns one connection. set_scene swaps that connection's text and mode, and refresh draws it.
 * Because set_devices and core_reset act on shared state, two display_bench objects must not be
 * alive together. frame_floors and quiet_stderr stand apart from this and can be used on their
 * own.
 */
#include "bench/bench_scene.h"

#include "display/bmp.h"
#include "display/frame_buffer.h"
#include "display/nb_window.h"
#include "display/window.h"
#include "platform/clock.h"
#include "platform/framework.h"
#include "server/core_state.h"
#include "server/screen.h"
#include "tests/support/temp_dir.h"
#include "system/registry.h"
#include "system/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#ifndef PANDEL_BENCH_ICON_DIR
#define PANDEL_BENCH_ICON_DIR ""
#endif

namespace pandel::bench {

namespace {

// 160 x 128 pixels at 3 bytes each: 20480 * 3 = 61440.
constexpr std::size_t frame_bytes = 61440;
constexpr std::size_t settings_region_size = 33536;
constexpr const char *panel_path = "/dev/glcd";

// The screens a telephony client shows most: the idle screen with the title
// bar, three lines, a notify strip and the volume bar; dialling on the full
// screen; the main menu of seven lines.
constexpr const char text_screen[] = "disp\n<LReady\n<M22 Dec 09:41\n<SLine 1: registered\n\n"
                                     "notify\n<SMenu    Contacts    Calls\n";
constexpr const char input_screen[] = "disp\n<MEnter number\n<i1\n";
constexpr const char input_value[] = "5551234";
constexpr const char menu_text[] = "<Z<RCall log\n<ZContacts\n<ZSettings\n<ZVolume\n"
                                   "<ZNetwork\n<ZPhone book\n<ZAbout";
constexpr int volume_level = 3;

// The size reported includes PAYLOAD_SLACK: "5551234" gives 7 + PAYLOAD_SLACK. make_unique
// zero-fills the array, so the slack behind the text is all zero bytes.
std::unique_ptr<char[]> copy_text(const char *s, std::size_t *size) {
    const std::size_t n = std::strlen(s);
    *size = n + PAYLOAD_SLACK;
    auto buf = std::make_unique<char[]>(*size);
    std::memcpy(buf.get(), s, n);
    return buf;
}

} // namespace

null_panel_devices::~null_panel_devices() {
    for (int fd : panel_fds_)
        ::close(fd);
}

// With root "/tmp/x", "/dev/syscfg" becomes "/tmp/x/dev/syscfg". A relative path is passed on
// unchanged and null becomes an empty string.
std::string null_panel_devices::resolve_path(const char *path) {
    if (path != nullptr && path[0] == '/')
        return root_ + path;
    return path != nullptr ? path : "";
}

int null_panel_devices::open(const char *path, int flags, int mode) {
    // The path is compared before it is relocated, so the panel needs no file under root. The
    // caller's flags and mode are ignored for it.
    if (path != nullptr && std::strcmp(path, panel_path) == 0) {
        int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            panel_fds_.push_back(fd);
        return fd;
    }
    return ::open(resolve_path(path).c_str(), flags | O_CLOEXEC, mode);
}

ssize_t null_panel_devices::read(int fd, void *buf, size_t count) {
    return ::read(fd, buf, count);
}

ssize_t null_panel_devices::write(int fd, const void *buf, size_t count) {
    // Only a write of exactly one frame to a panel descriptor counts; a partial update passes
    // through uncounted.
    if (count == frame_bytes &&
        std::find(panel_fds_.begin(), panel_fds_.end(), fd) != panel_fds_.end())
        ++frames_;
    return ::write(fd, buf, count);
}

int null_panel_devices::ioctl(int fd, unsigned long request, std::uintptr_t arg) {
    (void)request;
    (void)arg;
    if (std::find(panel_fds_.begin(), panel_fds_.end(), fd) != panel_fds_.end())
        return 0;
    errno = ENOTTY;
    return -1;
}

off_t null_panel_devices::lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}

int null_panel_devices::close(int fd) {
    // The number must be forgotten before it is closed: the kernel hands it out again, and a later
    // file with the same number would be taken for the panel and closed a second time by the
    // destructor.
    auto it = std::find(panel_fds_.begin(), panel_fds_.end(), fd);
    if (it != panel_fds_.end())
        panel_fds_.erase(it);
    return ::close(fd);
}

device_root::device_root() {
    path = pandel::testing::make_temp_dir("pandel-bench");
    if (path.empty()) {
        std::perror("pandel-bench: mkdtemp");
        return;
    }
    // path stays set even when this fails, so the destructor still removes a half-filled
    // directory.
    ok = prepare_device_root(path);
}

device_root::~device_root() {
    if (path.empty())
        return;
    pandel::testing::remove_tree(path);
}

bool prepare_device_root(const std::string &root) {
    std::error_code ec;
    for (const char *dir : {"/dev", "/tmp", "/usr/etc/icon"})
        std::filesystem::create_directories(root + dir, ec);
    const std::string icons = PANDEL_BENCH_ICON_DIR;
    for (const char *name : {"startup.bmp", "wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"}) {
        std::filesystem::copy_file(icons + "/" + name, root + "/usr/etc/icon/" + name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        // copy_file clears ec on success, so an error seen here belongs to this picture and not to
        // an earlier step.
        if (ec) {
            std::fprintf(stderr, "pandel-bench: %s/%s: %s\n", icons.c_str(), name,
                         ec.message().c_str());
            return false;
        }
    }
    {
        // The enclosing block closes the stream, and so flushes it, before writeregistry works on
        // the same file.
        std::ofstream region(root + "/dev/syscfg", std::ios::binary | std::ios::trunc);
        const std::string blank(settings_region_size, '\0');
        region.write(blank.data(), static_cast<std::streamsize>(blank.size()));
        if (!region)
            return false;
    }
    // The registry writer goes through the device layer: relocate it there
    // for the one write.
    null_panel_devices devs(root);
    set_devices(&devs);
    const std::string settings = "SIP_LOCAL_PHONE_NUM=\"100\"\nLCD=\"1\"\n";
    const int written = writeregistry("/dev/syscfg", "syscfg", settings.data(),
                                      static_cast<int>(settings.size()), 0);
    // Done before the result is checked, so that neither return leaves the device layer holding a
    // pointer to the local devs.
    set_devices(nullptr);
    if (written != static_cast<int>(settings.size())) {
        std::fprintf(stderr, "pandel-bench: cannot write the settings\n");
        return false;
    }
    return true;
}

// pandel-bench-count matches its first argument against these names, so renaming one changes its
// command line.
const char *scene_name(scene s) {
    switch (s) {
    case scene::text:
        return "text";
    case scene::full_input:
        return "full_input";
    case scene::menu:
        return "menu";
    }
    return "?";
}

// The strings are compile-time constants, so other files may call this while initialising their
// own globals, as the benchmark server does.
const char *scene_text(scene s) {
    switch (s) {
    case scene::text:
        return text_screen;
    case scene::full_input:
        return input_screen;
    case scene::menu:
        return menu_text;
    }
    return "";
}

display_bench::display_bench() {
    // ok_ stays false and devs_ null here, so callers must check ok() before frames_written().
    if (!root_.ok)
        return;
    devs_ = std::make_unique<null_panel_devices>(root_.path);
    set_devices(devs_.get());
    core_reset();
    nb_windows_init();
    // The wallpaper command: from now on root holds the wallpaper.
    load_image_to_window("/usr/etc/icon/wallpaper.bmp", display_record().root);
    pandel_load_title();
    nb_windows().show_vol_state = volume_level;
    ctx_.active = &conn_;
    // The text screen once: from now on every scene is drawn above its
    // notify strip, as on the phone once any screen has had one.
    set_scene(scene::text);
    refresh();
    // Start-up must have written exactly two whole frames; a step added above that writes another
    // makes ok() false.
    ok_ = display_record().root != nullptr && display_record().notify_height > 0 &&
          frames_written() == 2;
}

// core_reset runs while devs_ is still installed, and the layer is unset before the members go.
// devs_ is declared after root_, so its panel descriptors close before the directory is removed.
display_bench::~display_bench() {
    conn_.text.reset();
    conn_.shown_input.reset();
    core_reset();
    set_devices(nullptr);
}

void display_bench::set_scene(scene s) {
    scene_ = s;
    // Otherwise the number typed in full_input would stay with the connection in the next scene.
    conn_.shown_input.reset();
    conn_.shown_input_size = 0;
    switch (s) {
    case scene::text:
        conn_.mode = UI_MODE_TEXT;
        conn_.text = copy_text(scene_text(s), &conn_.text_size);
        break;
    case scene::full_input:
        conn_.mode = UI_MODE_FULL_INPUT;
        conn_.text = copy_text(scene_text(s), &conn_.text_size);
        conn_.shown_input = copy_text(input_value, &conn_.shown_input_size);
        break;
    case scene::menu:
        conn_.mode = UI_MODE_MENU;
        conn_.text = copy_text(scene_text(s), &conn_.text_size);
        break;
    }
}

void display_bench::refresh() {
    if (scene_ == scene::menu)
        show_menu(conn_.text.get(), nullptr);
    else
        pandel_update_screen(&ctx_);
}

frame_floors::frame_floors()
    : words_(static_cast<std::size_t>(screen_width) * screen_height), bytes_(frame_bytes),
      copy_(frame_bytes + 64) {
    // A picture with every channel in use, so that nothing is constant.
    for (std::size_t i = 0; i < words_.size(); ++i)
        words_[i] = static_cast<std::int32_t>((i * 2654435761u) & 0xFFFFFF);
    fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
}

frame_floors::~frame_floors() {
    if (fd_ >= 0)
        ::close(fd_);
}

// Three bytes per word fill bytes_ exactly. copy and write don't need this first, as bytes_ has
// its full length from the constructor.
void frame_floors::convert() {
    convert_run(words_.data(), bytes_.data(), static_cast<long long>(words_.size()));
}

void frame_floors::copy() {
    // 64 bytes into its buffer: a copy between two addresses a whole number
    // of pages apart runs many times slower on some processors (the loads
    // and stores alias), which would be no floor.
    std::memcpy(copy_.data() + 64, bytes_.data(), frame_bytes);
}

void frame_floors::write() {
    if (::write(fd_, bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size()))
        std::abort();
}

quiet_stderr::quiet_stderr() {
    // Text buffered earlier still goes to the real stderr. The destructor flushes before restoring
    // for the opposite reason: what was buffered meanwhile must not appear there.
    std::fflush(stderr);
    saved = dup(STDERR_FILENO);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        ::close(null_fd);
    }
}

quiet_stderr::~quiet_stderr() {
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        ::close(saved);
    }
}

} // namespace pandel::bench
