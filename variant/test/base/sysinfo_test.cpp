/*
 * Checks the layout of the system report and that repeated calls return the same buffer.
 */
#include "base/sysinfo.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

TEST(SystemReport, LinesLineUpAndTheTextIsBuiltOnce)
{
    const char* report = systemReport();
    std::string text = report;
    EXPECT_EQ(text.rfind("os version: Linux ", 0), 0u) << text;
    EXPECT_NE(text.find("\ncpu vendor: "), std::string::npos) << text;
    EXPECT_LT(text.size(), 1024u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        EXPECT_EQ(line.find(':'), 10u) << line;
    // Compares pointers, not text: a report rebuilt in new storage would fail even with equal
    // contents.
    EXPECT_EQ(systemReport(), report);
}

} // namespace
