/*
 * Turns the steps of one scripted run into a JUnit document and writes it to a file. junit_xml
 * walks the steps once, adding up the time, building a plain listing and remembering the first
 * step that failed or could not run; that step alone decides whether the case is a failure, an
 * error or neither. The listing stays unescaped until it is placed in the document, so that
 * nothing is escaped twice.
 */
#include "tools/replay/junit_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace pandel::replay {

namespace {

std::string xml_text(const std::string &in) {
    std::string out;
    for (char c : in) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters below; as unsigned they go through unchanged, which keeps UTF-8 text whole.
        auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // A carriage return is escaped as well: byte 0x0d becomes the four characters \x0d.
            if (b < 0x20 && c != '\n' && c != '\t') {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", b);
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

} // namespace

std::string junit_xml(const junit_script &script) {
    using outcome = junit_step::outcome;
    const junit_step *broken = nullptr;
    double total = 0;
    std::string steps;
    for (const junit_step &step : script.steps) {
        total += step.seconds;
        if (!broken && (step.result == outcome::failed || step.result == outcome::error))
            broken = &step;
        const char *said = step.result == outcome::passed    ? "ok"
                           : step.result == outcome::skipped ? "not run"
                           : step.result == outcome::failed  ? "FAILED"
                                                             : "ERROR";
        steps += "line " + std::to_string(step.line) + ": " + step.text + "  [" + said;
        // The time is listed for passed and failed steps only, though total takes in the seconds
        // of every step.
        if (step.result == outcome::passed || step.result == outcome::failed)
            steps += " " + seconds_text(step.seconds) + " s";
        steps += "]\n";
        for (const std::string &note : step.notes)
            steps += "  note: " + note + "\n";
        if (!step.message.empty() && step.result != outcome::skipped)
            steps += "  " + step.message + "\n";
    }
    // Both flags come from the same step, so at most one is true and the counts never exceed the
    // single test.
    const bool failed = broken && broken->result == outcome::failed;
    const bool error = broken && broken->result == outcome::error;
    const std::string name = xml_text(script.name);
    // Steps that were not run are lines of the one case, not cases of their own, so skipped stays
    // 0.
    const std::string counts = "tests=\"1\" failures=\"" + std::to_string(failed ? 1 : 0) +
                               "\" errors=\"" + std::to_string(error ? 1 : 0) +
                               "\" skipped=\"0\" time=\"" + seconds_text(total) + "\"";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites " + counts + ">\n";
    out += "  <testsuite name=\"pandelctl sim run\" " + counts + ">\n";
    out += "    <testcase classname=\"pandelctl sim run\" name=\"" + name + "\" time=\"" +
           seconds_text(total) + "\">\n";
    if (broken) {
        // Escaped once and used twice, as an attribute and as element text. The attribute needs
        // the quotes escaped, or a quoted word in the step's text would end it early.
        const std::string message = xml_text("line " + std::to_string(broken->line) + ": " +
                                             broken->text + ": " + broken->message);
        const char *tag = failed ? "failure" : "error";
        out += std::string("      <") + tag + " message=\"" + message + "\" type=\"" +
               (failed ? "expectation" : "error") + "\">" + message + "</" + tag + ">\n";
    }
    out += "      <system-out>" + xml_text(steps);
    for (const std::string &a : script.attachments)
        out += "[[ATTACHMENT|" + xml_text(a) + "]]\n";
    out += "</system-out>\n";
    out += "    </testcase>\n  </testsuite>\n</testsuites>\n";
    return out;
}

int write_junit(const std::string &path, const junit_script &script, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string xml = junit_xml(script);
    out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
    out.close();
    // Tested after close so that an error in flushing the last bytes is reported too.
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

} // namespace pandel::replay
