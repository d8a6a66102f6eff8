/*
 * Plays the system calls on device files, for paths relocated under a root directory. specs_ says
 * how a device path behaves, and open ties each new descriptor to its path and spec in files_,
 * where the later calls look it up; a descriptor that is not there goes to the real system call. A
 * write meets the power budget first, then the injected fault, then the script of results, and
 * only then takes effect. What happened is handed to record, which feeds the observer and the
 * event list.
 */
#include "platform/virtual_devices.h"

#include "platform/panel_requests.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace pandel {

namespace {
constexpr std::size_t frame_bytes = 61440;
}

// RECORDING takes writes and requests without a real device, KEYPAD reads from a pipe, and FLASH
// is a real file with a fixed end. arg_sizes matters only to RECORDING and flash_size only to
// FLASH.
struct virtual_devices::device_spec {
    enum kind_t { RECORDING, KEYPAD, FLASH } kind;
    std::map<unsigned long, std::size_t> arg_sizes;
    std::size_t flash_size = 0;
};

// spec is borrowed from specs_, so a path's spec must not be replaced while a descriptor for that
// path is open.
struct virtual_devices::open_file {
    std::string path;
    device_spec *spec; // null: a plain relocated file
};

// The error_code overload keeps a directory that cannot be made from throwing; the failure shows
// up later, when a file in it is opened.
virtual_devices::virtual_devices(std::string root) : root_(std::move(root)) {
    std::error_code ec;
    for (const char *dir : {"/dev", "/tmp", "/usr/etc/icon"})
        std::filesystem::create_directories(root_ + dir, ec);
}

virtual_devices::~virtual_devices() {
    for (auto &[fd, file] : files_)
        ::close(fd);
    if (keypad_read_ >= 0)
        ::close(keypad_read_);
    if (keypad_write_ >= 0)
        ::close(keypad_write_);
}

// With root "/x", "/dev/glcd" becomes "/x/dev/glcd". A relative path stays as it is and null
// becomes an empty string.
std::string virtual_devices::resolve_path(const char *path) {
    if (path && path[0] == '/')
        return root_ + path;
    return path ? path : "";
}

// Keys are paths as the caller writes them, before relocation.
virtual_devices::device_spec *virtual_devices::spec_for(const std::string &path) {
    auto it = specs_.find(path);
    return it == specs_.end() ? nullptr : it->second.get();
}

virtual_devices::open_file *virtual_devices::file_for(int fd) {
    auto it = files_.find(fd);
    return it == files_.end() ? nullptr : it->second.get();
}

// The observer runs first because the push moves the event away. It is told even when events are
// not kept.
void virtual_devices::record(device_event ev) {
    if (on_event)
        on_event(ev);
    if (keep_events)
        events_.push_back(std::move(ev));
}

std::vector<device_event> virtual_devices::events_of(const std::string &path) const {
    std::vector<device_event> found;
    for (const auto &ev : events_)
        if (ev.path == path)
            found.push_back(ev);
    return found;
}

void virtual_devices::add_recording(const std::string &path,
                                    std::map<unsigned long, std::size_t> arg_sizes) {
    specs_[path] =
        std::make_unique<device_spec>(device_spec{device_spec::RECORDING, std::move(arg_sizes)});
}

// glcd_request_12 is left out because its argument is a plain value: ioctl then records the number
// itself and copies no bytes.
void virtual_devices::add_display_and_gpio() {
    add_recording(panel::glcd_path, {{panel::glcd_set_area, panel::glcd_set_area_bytes},
                                     {panel::glcd_request_8, panel::glcd_request_8_bytes},
                                     {panel::glcd_dot_current, panel::glcd_dot_current_bytes},
                                     {panel::glcd_panel_power, panel::glcd_panel_power_bytes}});
    add_recording(panel::gpio_path, {{panel::gpio_set_line, panel::gpio_set_line_bytes}});
}

void virtual_devices::add_keypad() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    keypad_read_ = p[0];
    keypad_write_ = p[1];
    specs_["/dev/kbd"] = std::make_unique<device_spec>(device_spec{device_spec::KEYPAD, {}});
}

// The spec of "/dev/kbd" stays, so the next open duplicates the new pipe. Descriptors opened
// before still refer to the old pipe. If no pipe can be made, both ends stay -1 and opening the
// keypad fails.
void virtual_devices::replace_keypad() {
    if (keypad_read_ >= 0)
        ::close(keypad_read_);
    if (keypad_write_ >= 0)
        ::close(keypad_write_);
    keypad_read_ = keypad_write_ = -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return;
    keypad_read_ = p[0];
    keypad_write_ = p[1];
}

// An existing file keeps its contents up to size; a shorter one is extended with zeros.
void virtual_devices::add_flash(const std::string &path, std::size_t size) {
    auto spec = std::make_unique<device_spec>(device_spec{device_spec::FLASH, {}});
    spec->flash_size = size;
    specs_[path] = std::move(spec);
    std::string real = resolve_path(path.c_str());
    // A link in the directory is never followed: the file it names is
    // not a partition of this device, and would be cut to its size.
    int fd = ::open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // The partition keeps whatever size the file had.
        }
        ::close(fd);
    }
}

// An err of 0 turns the fault off again, here and in the two functions below.
void virtual_devices::fail_open(const std::string &path, int err) {
    open_faults_[path] = err;
}

void virtual_devices::fail_request(const std::string &path, unsigned long request, int err) {
    request_faults_[{path, request}] = err;
}

// The first after writes pass this check, then each one fails: with after 2, the third write is
// the first to fail.
void virtual_devices::fail_write(const std::string &path, int err, int after) {
    write_faults_[path] = write_fault{err, after};
}

// Each result serves one write: a negative one fails it with that errno, any other caps its byte
// count. For {3, -5}, the first write takes at most 3 bytes, the second fails with errno 5, and
// later ones are unscripted.
void virtual_devices::script_writes(const std::string &path, std::vector<long> results) {
    std::reverse(results.begin(), results.end()); // used from the back
    write_scripts_[path] = std::move(results);
}

// operations counts the open, read, write and ioctl calls that still go through; a negative number
// means the power never goes. torn_bytes is how much of the first write after them still lands.
void virtual_devices::cut_power_after(long operations, std::size_t torn_bytes) {
    power_left_ = operations;
    torn_bytes_ = torn_bytes;
    power_cut_ = false;
}

// Call once per operation, since it spends one. With 2 left, two calls pass and the third fails
// with EIO; the budget then stays at 0, so the later ones fail too.
bool virtual_devices::powered() {
    if (power_left_ < 0)
        return true;
    if (power_left_ == 0) {
        power_cut_ = true;
        errno = EIO;
        return false;
    }
    --power_left_;
    return true;
}

int virtual_devices::open(const char *path, int flags, int mode) {
    if (!powered())
        return -1;
    std::string name = path ? path : "";
    if (auto it = open_faults_.find(name); it != open_faults_.end() && it->second != 0) {
        record({device_event::OPEN, name, 0, 0, {}, 0, -1});
        errno = it->second;
        return -1;
    }
    device_spec *spec = spec_for(name);
    int fd = -1;
    if (spec && spec->kind == device_spec::RECORDING) {
        // A real descriptor reserves the number, so that it never collides
        // with a socket and poll accepts it.
        fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    } else if (spec && spec->kind == device_spec::KEYPAD) {
        // Each open gets its own duplicate, so closing it leaves keypad_read_ open for the next
        // one.
        fd = keypad_read_ >= 0 ? fcntl(keypad_read_, F_DUPFD_CLOEXEC, 0) : -1;
    } else {
        fd = ::open(resolve_path(path).c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    }
    // record may run the observer, which can change errno.
    int err = errno;
    record({device_event::OPEN, name, 0, static_cast<std::uintptr_t>(flags), {}, 0, fd});
    if (fd < 0) {
        errno = err;
        return -1;
    }
    files_[fd] = std::make_unique<open_file>(open_file{name, spec});
    return fd;
}

ssize_t virtual_devices::read(int fd, void *buf, size_t count) {
    if (!powered())
        return -1;
    open_file *file = file_for(fd);
    if (!file)
        return ::read(fd, buf, count);
    // A recording device has nothing to read: 0 is end of file.
    if (file->spec && file->spec->kind == device_spec::RECORDING)
        return 0;
    ssize_t n = ::read(fd, buf, count);
    // Keypad reads leave no event.
    if (!file->spec || file->spec->kind != device_spec::KEYPAD)
        record({device_event::READ, file->path, 0, 0, {}, count, n});
    return n;
}

// Events are recorded on failure as well, with result -1, except when the power is out. The
// event's count is what the caller asked for, and its result is what was taken.
ssize_t virtual_devices::write(int fd, const void *buf, size_t count) {
    // A torn write: the part that lands before the power goes.
    if (power_left_ == 0 && !power_cut_ && torn_bytes_ > 0) {
        // With torn_bytes_ 100, a write of 512 puts 100 bytes through the nested call, whose
        // powered() spends the single unit set here, and the caller still sees EIO. Clearing
        // torn_bytes_ first keeps the nested call from coming back into this branch and lets only
        // one write be torn.
        const std::size_t part = std::min(count, torn_bytes_);
        torn_bytes_ = 0;
        power_left_ = 1; // this part goes through
        [[maybe_unused]] ssize_t landed = write(fd, buf, part);
        power_cut_ = true;
        errno = EIO;
        return -1;
    }
    if (!powered())
        return -1;
    open_file *file = file_for(fd);
    if (!file)
        return ::write(fd, buf, count);
    device_event ev{device_event::WRITE, file->path, 0, 0, {}, count, 0};
    // For a longer write the event has no bytes, only the count.
    if (count <= keep_write_bytes) {
        const auto *bytes = static_cast<const std::uint8_t *>(buf);
        ev.bytes.assign(bytes, bytes + count);
    }
    if (auto it = write_faults_.find(file->path);
        it != write_faults_.end() && it->second.err != 0) {
        if (it->second.after > 0) {
            --it->second.after;
        } else {
            ev.result = -1;
            record(std::move(ev));
            errno = it->second.err;
            return -1;
        }
    }
    if (auto it = write_scripts_.find(file->path);
        it != write_scripts_.end() && !it->second.empty()) {
        long step = it->second.back();
        it->second.pop_back();
        if (step < 0) {
            ev.result = -1;
            record(std::move(ev));
            errno = static_cast<int>(-step);
            return -1;
        }
        // A short write goes on through the normal path below with the smaller count.
        count = std::min(count, static_cast<std::size_t>(step));
    }
    ssize_t n = 0;
    if (file->spec && file->spec->kind == device_spec::RECORDING) {
        n = static_cast<ssize_t>(count);
        if (file->path == panel::glcd_path) {
            // A frame is 61440 bytes in frame order, however many writes
            // bring them.
            const auto *bytes = static_cast<const std::uint8_t *>(buf);
            // A whole frame in one write skips the gathering buffer.
            if (frame_fill_.empty() && count == frame_bytes) {
                last_frame_.assign(bytes, bytes + count);
                ++frames_written_;
            } else {
                // take stops the fill at exactly frame_bytes, which the equality test below relies
                // on: with 40000 bytes held, at most 21440 more are added.
                std::size_t take = std::min(count, frame_bytes - frame_fill_.size());
                frame_fill_.insert(frame_fill_.end(), bytes, bytes + take);
                if (frame_fill_.size() == frame_bytes) {
                    last_frame_.swap(frame_fill_);
                    // After the first swap frame_fill_ holds the previous frame; it must be empty
                    // before the next one gathers, and this also gives its memory back.
                    std::vector<std::uint8_t>().swap(frame_fill_);
                    ++frames_written_;
                }
            }
        }
    } else if (file->spec && file->spec->kind == device_spec::FLASH) {
        // The position is the real file's own, so seeks and earlier writes count. In a partition
        // of 1000 bytes, a write of 200 at 900 is cut to 100, and one at 1000 returns 0.
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        std::size_t size = file->spec->flash_size;
        if (pos < 0 || static_cast<std::size_t>(pos) >= size) {
            n = 0; // the end of the partition
        } else {
            n = ::write(fd, buf, std::min(count, size - static_cast<std::size_t>(pos)));
        }
    } else {
        n = ::write(fd, buf, count);
    }
    int err = errno;
    ev.result = n;
    record(std::move(ev));
    errno = err;
    return n;
}

int virtual_devices::ioctl(int fd, unsigned long request, std::uintptr_t arg) {
    if (!powered())
        return -1;
    open_file *file = file_for(fd);
    if (!file || !file->spec || file->spec->kind != device_spec::RECORDING)
        return ::ioctl(fd, request, arg);
    device_event ev{device_event::IOCTL, file->path, request, arg, {}, 0, 0};
    // The panel's area request starts a new frame: a frame cut short before
    // is not finished by the next one's bytes.
    if (file->path == panel::glcd_path && request == panel::glcd_set_area)
        std::vector<std::uint8_t>().swap(frame_fill_);
    // For a request listed with a size, arg is a pointer: the bytes it points to are copied now,
    // while the caller's buffer is valid, and the address is dropped from the event. Other
    // requests keep arg as the value.
    if (auto it = file->spec->arg_sizes.find(request); it != file->spec->arg_sizes.end()) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(arg);
        if (bytes)
            ev.bytes.assign(bytes, bytes + it->second);
        ev.value = 0;
    }
    // The argument is captured before this check, so a refused request is recorded with its bytes
    // too.
    if (auto it = request_faults_.find({file->path, request});
        it != request_faults_.end() && it->second != 0) {
        ev.result = -1;
        record(std::move(ev));
        errno = it->second;
        return -1;
    }
    record(std::move(ev));
    return 0;
}

// Seeks cost no power and leave no event.
off_t virtual_devices::lseek(int fd, off_t offset, int whence) {
    open_file *file = file_for(fd);
    if (file && file->spec && file->spec->kind == device_spec::RECORDING)
        return 0;
    return ::lseek(fd, offset, whence);
}

// Works after a power cut too. The event is recorded before the erase because the path lives in
// the entry, and the entry must go because the system can hand the same number out again.
int virtual_devices::close(int fd) {
    auto it = files_.find(fd);
    if (it == files_.end())
        return ::close(fd);
    record({device_event::CLOSE, it->second->path, 0, 0, {}, 0, 0});
    files_.erase(it);
    return ::close(fd);
}

// Only marks the point in the event order; nothing is flushed.
void virtual_devices::sync() {
    record({device_event::SYNC, "", 0, 0, {}, 0, 0});
}

} // namespace pandel
