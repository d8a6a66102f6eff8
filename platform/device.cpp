/*
 * Sends each dev_ call to the installed device_ops, or to the system calls when none is installed.
 * devices() makes that choice anew on every call, so set_devices takes effect at the next one,
 * even for a descriptor opened through the earlier implementation. Results pass through unchanged:
 * a short or interrupted transfer is left to the caller.
 */
#include "platform/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pandel {

namespace {

struct posix_device_ops final : device_ops {
    // The leading :: picks the system call; without it the name would find this member, which
    // would call itself.
    int open(const char *path, int flags, int mode) override { return ::open(path, flags, mode); }
    ssize_t read(int fd, void *buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override {
        return ::write(fd, buf, count);
    }
    int ioctl(int fd, unsigned long request, std::uintptr_t arg) override {
        return ::ioctl(fd, request, arg);
    }
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int close(int fd) override { return ::close(fd); }
    void sync() override { ::sync(); }
    // Builds a string from path, so path must not be null.
    std::string resolve_path(const char *path) override { return path; }
};

posix_device_ops the_posix_devices;
device_ops *installed = nullptr;

} // namespace

device_ops &posix_devices() {
    return the_posix_devices;
}
void set_devices(device_ops *ops) {
    installed = ops;
}
device_ops &devices() {
    return installed ? *installed : the_posix_devices;
}

int dev_open(const char *path, int flags, int mode) {
    return devices().open(path, flags, mode);
}
ssize_t dev_read(int fd, void *buf, size_t count) {
    return devices().read(fd, buf, count);
}
ssize_t dev_write(int fd, const void *buf, size_t count) {
    return devices().write(fd, buf, count);
}
int dev_ioctl(int fd, unsigned long request, std::uintptr_t arg) {
    return devices().ioctl(fd, request, arg);
}
int dev_ioctl(int fd, unsigned long request, void *arg) {
    // The cast keeps the address as a number, so both overloads reach the same virtual call.
    return devices().ioctl(fd, request, reinterpret_cast<std::uintptr_t>(arg));
}
off_t dev_lseek(int fd, off_t offset, int whence) {
    return devices().lseek(fd, offset, whence);
}
int dev_close(int fd) {
    return devices().close(fd);
}
void dev_sync() {
    devices().sync();
}
std::string dev_path(const char *path) {
    return devices().resolve_path(path);
}

} // namespace pandel
