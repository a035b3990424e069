#include "base/string_parse.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

TEST(StringParse, Bool)
{
    struct Case { const char* text; int rc; bool value; };
    const Case cases[] = {{"TRUE", 0, true}, {"False", 0, false}, {"1", 22, true}, {"yes", 22, true}};
    for (const Case& c : cases) {
        bool b = true;
        EXPECT_EQ(parse_bool(c.text, b), c.rc) << c.text;
        EXPECT_EQ(b, c.value) << c.text;
    }
}

TEST(StringParse, DoubleRange)
{
    struct Case { const char* text; double lo, hi; int rc; double value; };
    const Case cases[] = {
        {"0.5", 0, 1, 0, 0.5},
        {"1.5", 0, 1, 34, 1},
        {"abc", 0, 1, 22, 0},
        {"1e999", 0, 1, 34, 1},
        {"1e-999", 0.1, 1, 34, 0.1},
        {"1e-999", 0, 1, 34, 0},
        {"2x", 0, 3, 0, 2},
        {"-5", 0, 3, 34, 0},
    };
    for (const Case& c : cases) {
        double d = -7;
        EXPECT_EQ(parse_double_range(c.text, c.lo, c.hi, d), c.rc) << c.text;
        EXPECT_EQ(d, c.value) << c.text;
    }
    double d;
    EXPECT_EQ(parse_double("-1e999", d), 34);
    EXPECT_EQ(d, -DBL_MAX);
    EXPECT_EQ(parse_double("1e999", d), 34);
    EXPECT_EQ(d, DBL_MAX);
}
