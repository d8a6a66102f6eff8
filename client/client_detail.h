// What the client library's C++ and C interfaces share inside the library;
// not installed, and hidden in the shared library.
#pragma once

#include <chrono>

namespace pandel::detail {

// Records the failure's text, which client_error() and pandel_error() return;
// returns -1.
int fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Waits until fd is readable or the deadline passes (or for ever): 1, 0 or -1.
int wait_readable(int fd, std::chrono::steady_clock::time_point deadline, bool forever);

} // namespace pandel::detail
