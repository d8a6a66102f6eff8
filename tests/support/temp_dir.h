// Private temporary directories for a run's devices and files.
#pragma once

#include <string>

namespace pandel::testing {

// A new directory under the system's temporary directory, named prefix and
// six random characters; "" when none can be made.
std::string make_temp_dir(const char *prefix);
// Removes path with everything in it; quiet when it is already gone.
void remove_tree(const std::string &path);

// A directory that is removed with everything in it when it goes. Throws
// std::runtime_error when it cannot be made.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string path;
};

} // namespace pandel::testing
