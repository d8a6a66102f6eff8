/*
 * Opens a path first and judges it with fstat on the open descriptor, so the file that is checked
 * is the one that is read, even if the path is replaced in between. check holds the two rules,
 * kind and size, and answers with an empty string when both are met. The refusal functions apply
 * it to a stat of the path alone, so their answer describes that moment only.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pandel {

namespace {

const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string check(const std::string &path, const struct stat &st, std::size_t limit) {
    if (!S_ISREG(st.st_mode))
        return path + " is " + kind_of(st.st_mode) + ", not a regular file";
    // The cast makes both sides unsigned. A file of exactly limit bytes passes.
    if (static_cast<unsigned long long>(st.st_size) > limit)
        return path + " is " + std::to_string(st.st_size) + " bytes, more than the " +
               std::to_string(limit) + " a file of its kind can be";
    return "";
}

std::string too_big(const std::string &path, std::size_t limit) {
    return path + " grew past " + std::to_string(limit) + " bytes while it was read";
}

} // namespace

int open_input_file(const std::string &path, std::size_t limit, std::string &why) {
    // Without O_NONBLOCK, opening a named pipe waits for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = "cannot read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    why = check(path, st, limit);
    if (!why.empty()) {
        ::close(fd);
        return -1;
    }
    // Only the open needed O_NONBLOCK; callers get an ordinary blocking descriptor.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool read_input_file(const std::string &path, std::size_t limit, std::string &bytes,
                     std::string &why) {
    int fd = open_input_file(path, limit, why);
    if (fd < 0)
        return false;
    bytes.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        // The size from fstat may be out of date by now, so the limit is applied again before each
        // append: with a limit of 100 and 90 bytes held, a read of 11 is refused. On failure bytes
        // keeps what was read so far.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            why = too_big(path, limit);
            ::close(fd);
            return false;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string input_file_refusal(const std::string &path, std::size_t limit) {
    struct stat st {};
    // Every stat failure, not only a missing file, counts as no objection.
    if (::stat(path.c_str(), &st) != 0)
        return "";
    return check(path, st, limit);
}

std::string region_file_refusal(const std::string &path, std::size_t limit) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "";
    return check(path, st, limit);
}

} // namespace pandel
