#include "tools/replay/junit_report.h"

#include <gtest/gtest.h>

namespace pandel::replay {
namespace {

using outcome = junit_case::outcome;

TEST(junit_report, counts_each_outcome_and_carries_the_failure_with_its_picture) {
    junit_suite suite{"menu.pdl",
                      {{"line 1: key 17", 0.0014, outcome::passed, "", {}},
                       {"line 2: expect-frame menu.png",
                        0.01,
                        outcome::failed,
                        "the frame differs from menu.png in 3 pixels",
                        {"menu.diff.png"}},
                       {"line 3: expect C00011", 0, outcome::skipped, "not run", {}}}};
    const std::string xml = junit_xml(suite);
    EXPECT_NE(xml.find("<testsuite name=\"menu.pdl\" tests=\"3\" failures=\"1\" errors=\"0\" "
                       "skipped=\"1\" time=\"0.011\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase classname=\"menu.pdl\" name=\"line 1: key 17\" time=\"0.001\"/>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<failure message=\"the frame differs from menu.png in 3 pixels\" "
                       "type=\"expectation\">"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<system-out>[[ATTACHMENT|menu.diff.png]]\n</system-out>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<skipped message=\"not run\"/>"), std::string::npos) << xml;
}

TEST(junit_report, text_from_a_script_cannot_break_the_document) {
    junit_suite suite{
        "a<b>&\"c\"",
        {{"line 1: text \"<M'x'\x01\"", 0, outcome::error, "cannot connect & <retry>", {}}}};
    const std::string xml = junit_xml(suite);
    EXPECT_NE(xml.find("name=\"a&lt;b&gt;&amp;&quot;c&quot;\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"line 1: text &quot;&lt;M&apos;x&apos;\\x01&quot;\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<error message=\"cannot connect &amp; &lt;retry&gt;\""), std::string::npos)
        << xml;
    EXPECT_EQ(xml.find('\x01'), std::string::npos);
}

} // namespace
} // namespace pandel::replay
