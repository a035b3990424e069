#include "base/Logger.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Logger, LineFormatAndThreshold)
{
    Logger log("HCAssembler");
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
        std::regex re(std::string(R"(^\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} HCAssembler )") +
                      c.name + ":message text\n$");
        EXPECT_TRUE(std::regex_match(out, re)) << out;
    }
}

TEST(Logger, NullTagPrintsInitLineThenStaysSilent)
{
    testing::internal::CaptureStderr();
    Logger log(nullptr);
    log.log(0, "never");
    std::string out = testing::internal::GetCapturedStderr();
    std::regex re(R"(^\S+\.\d{6} INIT ERROR:Initial logger with NULL tag\.\n$)");
    EXPECT_TRUE(std::regex_match(out, re)) << out;
}
