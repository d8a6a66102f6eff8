// A JUnit XML report of one scripted run, so that any CI shows the step
// that failed: the script is a test suite, each of its command lines a test
// case; the lines after a failure were not run and are reported skipped.
#pragma once

#include <string>
#include <vector>

namespace pandel::replay {

struct junit_case {
    enum class outcome { passed, failed, error, skipped };
    std::string name;   // "line 12: expect K00011"
    double seconds = 0; // real time the line took
    outcome result = outcome::passed;
    std::string message; // why it failed
    // Files that show the failure (a diff picture), named in the case's
    // output in the form CI attachment plugins pick up.
    std::vector<std::string> attachments;
};

struct junit_suite {
    std::string name; // the script's file name
    std::vector<junit_case> cases;
};

// The whole document. Text is escaped for XML; bytes that XML 1.0 cannot
// hold at all (control characters) become \xHH.
std::string junit_xml(const junit_suite &suite);

// 0, or -1 with error set.
int write_junit(const std::string &path, const junit_suite &suite, std::string &error);

} // namespace pandel::replay
