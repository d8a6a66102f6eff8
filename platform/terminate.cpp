// The daemon's answer to std::terminate: one line on standard error, then
// abort. The C++ runtime's own handler names the type of the exception
// that was not caught, and with it links the runtime's demangler, a quarter
// of the board's binary, for a line that a program whose modules throw
// nothing at each other should never print.
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void terminate_with_a_line() noexcept {
    static const char message[] = "pandel: terminate called\n";
    // Nothing is left to do about a failed write on the way to abort.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    std::abort();
}

} // namespace

// The runtime's handler variable. Defined here, in an object linked into
// the program itself, it keeps the linker from taking the runtime's
// definition, which is what brings the verbose handler along.
namespace __cxxabiv1 { // NOLINT(bugprone-reserved-identifier)
std::terminate_handler __terminate_handler = terminate_with_a_line; // NOLINT
} // namespace __cxxabiv1
