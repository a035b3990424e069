/*
 * Captures what the logger writes to stderr and compares it with the expected line. The time stamp
 * changes from run to run, so it is checked for shape alone and cut off before the rest is
 * compared exactly.
 */
#include "base/Logger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// "YYYY-MM-DD/HH:MM:SS.uuuuuu " then the rest; returns the rest or "" on mismatch.
std::string afterStamp(const std::string& line)
{
    const char* shape = "dddd-dd-dd/dd:dd:dd.dddddd ";
    size_t n = std::char_traits<char>::length(shape);
    if (line.size() < n)
        return "";
    for (size_t i = 0; i < n; ++i) {
        // The cast matters because isdigit() is undefined for a negative char.
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!ok)
            return "";
    }
    return line.substr(n);
}

} // namespace

TEST(Logger, LineFormatAndThreshold)
{
    Logger log("HCAssembler");
    // Threshold 2 lets levels 0 to 2 through; 3 and 4 must write nothing at all.
    EXPECT_EQ(log.threshold(), 2);
    struct Case { unsigned level; const char* name; bool shown; };
    const Case cases[] = {{0, "ERROR", true}, {1, "WARN ", true}, {2, "INFO ", true},
                          {3, "DEBUG", false}, {4, "TRACE", false}};
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        log.log(c.level, "message text");
        std::string out = testing::internal::GetCapturedStderr();
        if (!c.shown) {
            EXPECT_EQ(out, "") << c.level;
            continue;
        }
        EXPECT_EQ(afterStamp(out), std::string("HCAssembler ") + c.name + ":message text\n") << out;
    }
}

TEST(Logger, NullTagPrintsInitLineThenStaysSilent)
{
    testing::internal::CaptureStderr();
    Logger log(nullptr);
    // Level 0 passes the usual threshold, so silence here is due to the null tag.
    log.log(0, "never");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(afterStamp(out), "INIT ERROR:Initial logger with NULL tag.\n") << out;
}
