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

std::string junit_xml(const junit_suite &suite) {
    int failures = 0, errors = 0, skipped = 0;
    double total = 0;
    for (const junit_case &c : suite.cases) {
        failures += c.result == junit_case::outcome::failed;
        errors += c.result == junit_case::outcome::error;
        skipped += c.result == junit_case::outcome::skipped;
        total += c.seconds;
    }
    const std::string name = xml_text(suite.name);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<testsuites tests=\"" + std::to_string(suite.cases.size()) + "\" failures=\"" +
           std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + seconds_text(total) + "\">\n";
    out += "  <testsuite name=\"" + name + "\" tests=\"" + std::to_string(suite.cases.size()) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
           "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" + seconds_text(total) + "\">\n";
    for (const junit_case &c : suite.cases) {
        out += "    <testcase classname=\"" + name + "\" name=\"" + xml_text(c.name) +
               "\" time=\"" + seconds_text(c.seconds) + "\"";
        if (c.result == junit_case::outcome::passed && c.attachments.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        switch (c.result) {
        case junit_case::outcome::failed:
            out += "      <failure message=\"" + xml_text(c.message) + "\" type=\"expectation\">" +
                   xml_text(c.message) + "</failure>\n";
            break;
        case junit_case::outcome::error:
            out += "      <error message=\"" + xml_text(c.message) + "\" type=\"error\">" +
                   xml_text(c.message) + "</error>\n";
            break;
        case junit_case::outcome::skipped:
            out += "      <skipped message=\"" + xml_text(c.message) + "\"/>\n";
            break;
        case junit_case::outcome::passed:
            break;
        }
        if (!c.attachments.empty()) {
            out += "      <system-out>";
            for (const std::string &a : c.attachments)
                out += "[[ATTACHMENT|" + xml_text(a) + "]]\n";
            out += "</system-out>\n";
        }
        out += "    </testcase>\n";
    }
    out += "  </testsuite>\n</testsuites>\n";
    return out;
}

int write_junit(const std::string &path, const junit_suite &suite, std::string &error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string xml = junit_xml(suite);
    out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

} // namespace pandel::replay
