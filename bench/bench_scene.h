// What the in-process benchmarks share: a device root in a temporary
// directory with the panel's pictures and settings, a panel that is a null
// device (the frame goes to "/dev/null", the driver's requests cost
// nothing), the three typical screens, and the floors a refresh is set
// against.
#pragma once

#include "platform/device.h"
#include "server/pandel.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pandel::bench {

// Every path is relocated under root, as on the simulated devices, except
// that "/dev/glcd" is "/dev/null" opened for writing and its requests
// succeed without reaching any driver: what is measured is the server's
// own work and the one frame write the panel needs.
class null_panel_devices final : public device_ops {
  public:
    explicit null_panel_devices(std::string root) : root_(std::move(root)) {}
    ~null_panel_devices() override;

    int open(const char *path, int flags, int mode) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int close(int fd) override;
    void sync() override {}
    std::string resolve_path(const char *path) override;

    int frames_written() const { return frames_; }

  private:
    std::string root_;
    std::vector<int> panel_fds_;
    int frames_ = 0;
};

// A temporary device root holding the pictures (copied from the build's
// generated set) and the settings record: SIP_LOCAL_PHONE_NUM="100" and
// LCD="1". Removed with everything in it when it goes.
struct device_root {
    device_root();
    ~device_root();
    device_root(const device_root &) = delete;
    device_root &operator=(const device_root &) = delete;
    std::string path;
    bool ok = false;
};

// Copies the five pictures into root/usr/etc/icon and writes the settings
// region root/dev/syscfg. false on failure, with a message on stderr.
bool prepare_device_root(const std::string &root);

// The screens measured, as clients send them.
enum class scene { text, full_input, menu };
const char *scene_name(scene s);
// The screen text (or menu text) the client sends for s.
const char *scene_text(scene s);

// The display as the daemon has it after start-up, a wallpaper command and
// a first text screen, on the null panel, and one connection showing a
// scene.
class display_bench {
  public:
    display_bench();
    ~display_bench();
    display_bench(const display_bench &) = delete;
    display_bench &operator=(const display_bench &) = delete;

    bool ok() const { return ok_; }
    // Makes the connection show s (its stored text and mode, as the command
    // leaves them) without drawing.
    void set_scene(scene s);
    // One refresh of the current scene, as the server does it: the screen
    // refresh for text and input screens, the menu drawing for a menu.
    void refresh();
    int frames_written() const { return devs_->frames_written(); }

  private:
    device_root root_;
    std::unique_ptr<null_panel_devices> devs_;
    pandel_ctx ctx_{};
    uiconn conn_{};
    scene scene_ = scene::text;
    bool ok_ = false;
};

// The floors a refresh is set against, each a part of any refresh: one
// frame (160 x 128 colour words, every channel in use) turned into the
// panel's 61,440 bytes by the display's own conversion, which is the
// fastest this code has (32 pixels at a time with AVX2); a plain copy of
// the 61,440 bytes; and their write to the device, here "/dev/null" as for
// the refreshes measured.
class frame_floors {
  public:
    frame_floors();
    ~frame_floors();
    frame_floors(const frame_floors &) = delete;
    frame_floors &operator=(const frame_floors &) = delete;
    bool ok() const { return fd_ >= 0; }
    void convert();
    void copy();
    void write();

  private:
    std::vector<std::int32_t> words_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> copy_;
    int fd_ = -1;
};

// Sends stderr to "/dev/null" for the life of the object: every refresh
// prints its trace line there.
struct quiet_stderr {
    quiet_stderr();
    ~quiet_stderr();
    int saved = -1;
};

} // namespace pandel::bench
