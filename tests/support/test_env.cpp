/*
 * Installs a test's clock, devices and log recorder as process-wide hooks and takes them out again
 * afterwards. The hooks point into the fixture, so two fixtures must not be alive at once. The
 * file helpers go through the devices' path mapping and work on the real files.
 */
#include "tests/support/test_env.h"

#include "server/core_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pandel::testing {

namespace {
void record_log(void *arg, int level, const char *function, const char *file, int /*line*/,
                const char *message) {
    static_cast<std::vector<log_line> *>(arg)->push_back({level, function, file, message});
}
} // namespace

// devs is built from dir.path, which relies on dir being declared before it.
test_env::test_env() : devs(std::make_unique<virtual_devices>(dir.path)) {
    core_reset();
    set_clock(&clock);
    set_devices(devs.get());
    set_log_sink(record_log, &logs);
    // What a module prints is compared exactly, on a clock that does not
    // move by itself; the folding of repeats has tests of its own.
    log_stream_fold(false);
}

// The hooks are cleared in the body, before the members they point to are destroyed.
test_env::~test_env() {
    core_reset();
    set_log_sink(nullptr, nullptr);
    log_stream_fold(true);
    set_devices(nullptr);
    set_clock(nullptr);
}

std::string test_env::real_path(const std::string &device_path) const {
    return devs->resolve_path(device_path.c_str());
}

void test_env::write_file(const std::string &device_path, const std::string &bytes) const {
    std::filesystem::path p = real_path(device_path);
    // ofstream creates a file but not its directories.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string test_env::read_file(const std::string &device_path) const {
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(real_path(device_path), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns copies, so later logging does not change the result; an empty text matches every line.
std::vector<log_line> test_env::logs_containing(const std::string &text) const {
    std::vector<log_line> found;
    for (const auto &l : logs)
        if (l.message.find(text) != std::string::npos)
            found.push_back(l);
    return found;
}

} // namespace pandel::testing
