// A JUnit XML report of one scripted run, so that any CI shows the script
// as one test case: its steps, with their outcome, time and notes, in the
// case's output; a failure names the step that failed and why; the lines
// after it were not run and are listed so.
#pragma once

#include <string>
#include <vector>

namespace pandel::replay {

struct junit_step {
    enum class outcome { passed, failed, error, skipped };
    int line = 0;       // the script's line number
    std::string text;   // the line as written
    double seconds = 0; // real time the line took
    outcome result = outcome::passed;
    std::string message;            // why it failed
    std::vector<std::string> notes; // what was noticed on the way ("client 1 sent ...")
};

struct junit_script {
    std::string name; // the script's file name
    std::vector<junit_step> steps;
    // Files that show the failure (a diff picture), named in the case's
    // output in the form CI attachment plugins pick up.
    std::vector<std::string> attachments;
};

// The whole document: one suite holding one test case, the script. A step
// that failed makes it a failure, one that could not run an error; the
// message is "line N: TEXT: why". Text is escaped for XML; bytes that XML
// 1.0 cannot hold at all (control characters) become \xHH.
std::string junit_xml(const junit_script &script);

// 0, or -1 with error set.
int write_junit(const std::string &path, const junit_script &script, std::string &error);

} // namespace pandel::replay
