// Devices for tests and the simulator. Every path is relocated under a root
// directory; the display and the GPIO line are recording devices, the keypad
// is a pipe the loop can poll, flash partitions have a fixed size, and any
// path can be made to fail. Every device request, write, open and close of a
// named path is kept in order with its argument bytes.
#pragma once

#include "platform/device.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pandel {

struct device_event {
    enum kind_t { OPEN, CLOSE, IOCTL, WRITE, READ, SYNC } kind;
    std::string path;                // the device's own name, e.g. "/dev/glcd"
    unsigned long request = 0;       // IOCTL
    std::uintptr_t value = 0;        // IOCTL by value
    std::vector<std::uint8_t> bytes; // IOCTL argument record, or WRITE data (see keep_write_bytes)
    std::size_t length = 0;          // WRITE / READ byte count asked
    long result = 0;
};

class virtual_devices final : public device_ops {
  public:
    // root: a directory under which every other path is relocated
    // ("/dev/syscfg" -> root + "/dev/syscfg"). It is created if needed.
    explicit virtual_devices(std::string root);
    ~virtual_devices() override;

    int open(const char *path, int flags, int mode) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int close(int fd) override;
    void sync() override;
    std::string resolve_path(const char *path) override;

    // A recording device: opens succeed, requests are recorded and return 0,
    // writes are recorded and accepted whole. arg_sizes gives, per request,
    // the size of the record its argument points to; a request not listed
    // takes its argument by value.
    void add_recording(const std::string &path, std::map<unsigned long, std::size_t> arg_sizes);
    // The panel ("/dev/glcd") and the backlight line ("/dev/gpio").
    void add_display_and_gpio();
    // The keypad "/dev/kbd" as a pipe: opening it gives the read end.
    void add_keypad();
    int keypad_feed_fd() const { return keypad_write_; }
    // Ends the keypad's stream (its writer goes) and gives it a fresh one:
    // what was opened before reads to its end, a new open reads the new
    // stream, fed through keypad_feed_fd() again.
    void replace_keypad();
    // A flash partition of a fixed size kept in a file under the root;
    // writes past the end return 0.
    void add_flash(const std::string &path, std::size_t size);

    // Fault injection: opens of path fail with err; a request fails with err;
    // writes fail with err, once `after` more writes have gone through.
    // err 0 removes the fault.
    void fail_open(const std::string &path, int err);
    void fail_request(const std::string &path, unsigned long request, int err);
    void fail_write(const std::string &path, int err, int after = 0);
    // The next writes of path go as scripted, one entry per write: a count
    // above 0 takes at most that many bytes (a driver that takes a write in
    // parts), a negative one fails with errno -count (-EINTR: a signal).
    // Once the script is used up, writes go through whole again.
    void script_writes(const std::string &path, std::vector<long> results);

    // A power cut: `operations` more opens, reads, writes and requests go
    // through, then every later one fails with EIO and changes nothing, as
    // on a board that has lost its power (closes and syncs still succeed, so
    // that the caller can unwind). torn_bytes > 0: a write that the cut falls
    // on lands its first torn_bytes bytes before it fails. -1 restores the
    // power and forgets the cut.
    void cut_power_after(long operations, std::size_t torn_bytes = 0);
    // True once an operation has met the cut.
    bool power_was_cut() const { return power_cut_; }

    // The events of every named path, in order (cleared by clear_events).
    const std::vector<device_event> &events() const { return events_; }
    std::vector<device_event> events_of(const std::string &path) const;
    void clear_events() { events_.clear(); }
    // Write data is kept for writes up to this many bytes (default 4096);
    // longer writes keep only their length. The display's last frame is
    // always kept whole in last_frame().
    std::size_t keep_write_bytes = 4096;
    // false: events are not stored at all (the simulator), only observed.
    bool keep_events = true;
    std::function<void(const device_event &)> on_event;

    const std::vector<std::uint8_t> &last_frame() const { return last_frame_; }
    int frames_written() const { return frames_written_; }
    const std::string &root() const { return root_; }

  private:
    struct device_spec;
    struct open_file;
    void record(device_event ev);
    device_spec *spec_for(const std::string &path);
    open_file *file_for(int fd);

    std::string root_;
    std::map<std::string, std::unique_ptr<device_spec>> specs_;
    std::map<int, std::unique_ptr<open_file>> files_;
    std::vector<device_event> events_;
    std::vector<std::uint8_t> last_frame_;
    int frames_written_ = 0;
    int keypad_read_ = -1;
    int keypad_write_ = -1;
    std::map<std::string, int> open_faults_;
    std::map<std::pair<std::string, unsigned long>, int> request_faults_;
    struct write_fault {
        int err;
        int after;
    };
    std::map<std::string, write_fault> write_faults_;
    std::map<std::string, std::vector<long>> write_scripts_;
    // False when the power is off for this operation (errno set).
    bool powered();
    long power_left_ = -1; // operations until the cut; -1: no cut
    std::size_t torn_bytes_ = 0;
    bool power_cut_ = false;
    // The display's frame as its bytes come in, in as many writes as it takes.
    std::vector<std::uint8_t> frame_fill_;
};

} // namespace pandel
