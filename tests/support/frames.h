// Command frames for tests, fuzzers and tools that drive a server: the
// client library's own builder, so that every driver speaks the form the
// phone's programs send.
#pragma once

#include <string>
#include <string_view>

namespace pandel::testing {

// The command byte, four length digits and the payload. A payload over 9999
// bytes has no frame: the caller's mistake, reported on standard error
// before the program aborts.
std::string frame(char command, std::string_view payload);

} // namespace pandel::testing
