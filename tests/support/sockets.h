// The client end of the server's Unix socket, for drivers that speak to it
// without the client library's checks: tests, fuzzers, the bench and the
// footprint tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pandel::testing {

// A blocking stream socket connected to path, closed on exec. attempts > 1
// tries again 5 ms apart (a listen backlog full for a moment while the
// server draws). -1 when the path does not fit or no attempt connects.
int connect_unix(const std::string &path, int attempts = 1);

// Sends every byte, again after EINTR; false when the socket takes no more.
bool send_all(int fd, std::string_view bytes);

// Reads exactly size bytes; false at the end of the stream (errno 0) or on
// an error.
bool read_exactly(int fd, void *data, std::size_t size);

} // namespace pandel::testing
