/*
 * Checks the bool, double and integer parsers, which return 0 on success, 22 for text they reject
 * and 34 for a value out of range, and write their result through a reference. The tables preset
 * that output variable, so a row shows the return code and also whether a failed parse touched the
 * output.
 */
#include "base/string_parse.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

TEST(StringParse, Bool)
{
    struct Case { const char* text; int rc; bool value; };
    const Case cases[] = {{"TRUE", 0, true}, {"False", 0, false}, {"1", 22, true}, {"yes", 22, true}};
    for (const Case& c : cases) {
        // Starts true so that "1" and "yes" show rejected text leaving the output alone.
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
        // No row expects -7, so the output is written even on failure: "1.5" in 0..1 gives the
        // nearer bound 1. Trailing text is accepted, as "2x" gives 2.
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

TEST(StringParse, IntegerTakesTheWholeText)
{
    struct Case { const char* text; int base; int64_t lo, hi; int rc; int64_t value; };
    const Case cases[] = {
        {"8", 10, 1, 100, 0, 8},
        {"-3", 10, -5, 5, 0, -3},
        {"+7", 10, 0, 9, 0, 7},
        {"0x10", 0, 0, 100, 0, 16},
        {"010", 0, 0, 100, 0, 8},
        {"8abc", 10, 1, 100, 22, -1},
        {"abc", 10, 0, 9, 22, -1},
        {"", 10, 0, 9, 22, -1},
        {" 5", 10, 0, 9, 22, -1},
        {"5 ", 10, 0, 9, 22, -1},
        {"-", 10, -9, 9, 22, -1},
        {"0x", 0, 0, 9, 22, -1},
        {"1.5", 10, 0, 9, 22, -1},
        {"10", 10, 0, 9, 34, -1},
        {"-1", 10, 0, 9, 34, -1},
        {"99999999999999999999", 10, 0, INT64_MAX, 34, -1},
    };
    for (const Case& c : cases) {
        // Unlike the double parser, a failure leaves the output at -1: "10" in 0..9 returns 34
        // without clamping.
        int64_t v = -1;
        EXPECT_EQ(parse_integer(c.text, c.base, c.lo, c.hi, v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}
