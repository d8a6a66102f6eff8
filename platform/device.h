// The one seam through which the server touches devices, files and the
// service endpoints it names by path. The daemon runs on the POSIX
// implementation; tests and the simulator install their own behind the
// same calls, so nothing above this layer knows which one is running.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace pandel {

struct device_ops {
    device_ops() = default;
    device_ops(const device_ops &) = delete;
    device_ops &operator=(const device_ops &) = delete;
    virtual ~device_ops() = default;

    // Results and errno follow the system calls of the same names.
    virtual int open(const char *path, int flags, int mode) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t count) = 0;
    // arg is either an address or a plain value, as the request defines.
    virtual int ioctl(int fd, unsigned long request, std::uintptr_t arg) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int close(int fd) = 0;
    virtual void sync() = 0;
    // Where a named path (a socket, a picture, the service endpoint)
    // really lives; the identity on the device.
    virtual std::string resolve_path(const char *path) = 0;
};

device_ops &posix_devices();

// Installs the devices used by every dev_* call; nullptr restores POSIX.
// The caller keeps ownership and must outlive its installation.
void set_devices(device_ops *ops);
device_ops &devices();

int dev_open(const char *path, int flags, int mode = 0);
ssize_t dev_read(int fd, void *buf, size_t count);
ssize_t dev_write(int fd, const void *buf, size_t count);
int dev_ioctl(int fd, unsigned long request, std::uintptr_t arg);
int dev_ioctl(int fd, unsigned long request, void *arg);
off_t dev_lseek(int fd, off_t offset, int whence);
int dev_close(int fd);
void dev_sync();
std::string dev_path(const char *path);

} // namespace pandel
