// What every test starts from: every module as in a fresh process
// (core_reset, before and after), a manual clock, virtual devices rooted in
// a temporary directory of its own, and a record of the debug log. Tests
// derive their fixtures from test_env.
#pragma once

#include "platform/clock.h"
#include "platform/framework.h"
#include "platform/virtual_devices.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pandel::testing {

struct log_line {
    int level;
    std::string function;
    std::string file;
    std::string message;
};

class test_env : public ::testing::Test {
  protected:
    test_env();
    ~test_env() override;

    // The file under the devices' root that stands for a device path.
    std::string real_path(const std::string &device_path) const;
    void write_file(const std::string &device_path, const std::string &bytes) const;
    std::string read_file(const std::string &device_path) const;
    // Log lines recorded so far whose message contains text.
    std::vector<log_line> logs_containing(const std::string &text) const;

    temp_dir dir;
    manual_clock clock;
    std::unique_ptr<virtual_devices> devs;
    std::vector<log_line> logs;
};

} // namespace pandel::testing
