/*
 * Builds script results by hand, passes them to junit_xml and searches the returned string for
 * exact fragments. A fragment therefore fixes the order of attributes, the rounding of times and
 * the escaping as well as the values. The cases cover the three ways a script can end (passed,
 * failed, error) and text that XML cannot hold as it stands.
 */
#include "tools/replay/junit_report.h"

#include <gtest/gtest.h>

namespace pandel::replay {
namespace {

using outcome = junit_step::outcome;

TEST(junit_report, the_script_is_one_case_with_its_steps_and_the_failed_one_named) {
    junit_script script{"menu.pdl",
                        {{1, "key 17", 0.0014, outcome::passed, "", {}},
                         {3,
                          "text \"disp\\n<MMenu\\n\"",
                          0.002,
                          outcome::passed,
                          "",
                          {"client 1 sent T0011disp\\n<MMenv\\n where the recording has ..."}},
                         {4,
                          "expect-frame menu.png",
                          0.01,
                          outcome::failed,
                          "the frame differs from menu.png in 3 pixels",
                          {}},
                         {5, "expect C00011", 0, outcome::skipped, "", {}}},
                        {"menu.diff.png"}};
    const std::string xml = junit_xml(script);
    EXPECT_NE(xml.find("<testsuite name=\"pandelctl sim run\" tests=\"1\" failures=\"1\" "
                       "errors=\"0\" skipped=\"0\" time=\"0.013\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"pandelctl sim run\" name=\"menu.pdl\" "
                       "time=\"0.013\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"line 4: expect-frame menu.png: the frame differs "
                       "from menu.png in 3 pixels\" type=\"expectation\">"),
              std::string::npos)
        << xml;
    // The backslash and n inside a command stay two characters, so only real line breaks separate
    // the entries. A note or failure text is indented under its step, and a skipped step shows no
    // time.
    EXPECT_NE(xml.find("<system-out>line 1: key 17  [ok 0.001 s]\n"
                       "line 3: text &quot;disp\\n&lt;MMenu\\n&quot;  [ok 0.002 s]\n"
                       "  note: client 1 sent T0011disp\\n&lt;MMenv\\n where the recording has "
                       "...\n"
                       "line 4: expect-frame menu.png  [FAILED 0.010 s]\n"
                       "  the frame differs from menu.png in 3 pixels\n"
                       "line 5: expect C00011  [not run]\n"
                       "[[ATTACHMENT|menu.diff.png]]\n</system-out>"),
              std::string::npos)
        << xml;
    // Searching again from one past the first match proves there is no second test case, although
    // the script has four steps.
    EXPECT_EQ(xml.find("<testcase", xml.find("<testcase") + 1), std::string::npos) << xml;
}

TEST(junit_report, a_script_that_passes_or_breaks_counts_as_such) {
    junit_script passed{"ok.pdl", {{1, "key 17", 0, outcome::passed, "", {}}}, {}};
    std::string xml = junit_xml(passed);
    EXPECT_NE(xml.find("tests=\"1\" failures=\"0\" errors=\"0\""), std::string::npos) << xml;
    // The opening bracket matters: the failures attribute is present even when its count is 0.
    EXPECT_EQ(xml.find("<failure"), std::string::npos) << xml;
    // A step that ends in an error counts under errors and leaves failures at 0.
    junit_script broken{
        "bad.pdl", {{2, "frobnicate", 0, outcome::error, "unknown command", {}}}, {}};
    xml = junit_xml(broken);
    EXPECT_NE(xml.find("tests=\"1\" failures=\"0\" errors=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"line 2: frobnicate: unknown command\" type=\"error\">"),
              std::string::npos)
        << xml;
}

TEST(junit_report, text_from_a_script_cannot_break_the_document) {
    // The \x01 here is one raw control byte, which XML 1.0 does not allow even as a character
    // reference. The report has to spell it as four visible characters.
    junit_script script{
        "a<b>&\"c\"",
        {{1, "text \"<M'x'\x01\"", 0, outcome::error, "cannot connect & <retry>", {}}},
        {}};
    const std::string xml = junit_xml(script);
    EXPECT_NE(xml.find("name=\"a&lt;b&gt;&amp;&quot;c&quot;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"line 1: text &quot;&lt;M&apos;x&apos;\\x01&quot;: "
                       "cannot connect &amp; &lt;retry&gt;\""),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.find('\x01'), std::string::npos);
}

} // namespace
} // namespace pandel::replay
