/*
 * Makes uniquely named directories and removes them again; temp_dir ties the two to an object's
 * lifetime.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace pandel::testing {

std::string make_temp_dir(const char *prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    return pattern;
}

void remove_tree(const std::string &path) {
    // Errors are swallowed, so the destructor cannot throw from here.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

temp_dir::temp_dir() : path(make_temp_dir("pandel-test")) {
    if (path.empty())
        throw std::runtime_error("mkdtemp failed");
}

temp_dir::~temp_dir() {
    remove_tree(path);
}

} // namespace pandel::testing
