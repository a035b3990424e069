#include "base/string_parse.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

TEST(StringParse, SplitString)
{
    struct Case { const char* text; const char* sep; std::vector<std::string> want; };
    const Case cases[] = {
        {"a,,b", ",", {"a", "", "b"}},
        {",a", ",", {"", "a"}},
        {"a,", ",", {"a"}},
        {"", ",", {}},
        {"a::b::", "::", {"a", "b"}},
        {"abc", ",", {"abc"}},
        {",,", ",", {"", ""}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        split_string(c.text, c.sep, got);
        EXPECT_EQ(got, c.want) << c.text;
        std::string buf = c.text;
        std::vector<char*> ptrs;
        split_in_place(buf.data(), c.sep, ptrs);
        std::vector<std::string> inplace(ptrs.begin(), ptrs.end());
        EXPECT_EQ(inplace, c.want) << c.text;
    }
}

TEST(StringParse, SplitInPlaceKeepsRestOfSeparator)
{
    char text[] = "a::b";
    std::vector<char*> ptrs;
    split_in_place(text, "::", ptrs);
    ASSERT_EQ(ptrs.size(), 2u);
    EXPECT_EQ(text[1], '\0');
    EXPECT_EQ(text[2], ':');
    EXPECT_STREQ(ptrs[1], "b");
}

TEST(StringParse, KeyValues)
{
    std::string k, v;
    split_key_value("k=v=w", "=", k, v);
    EXPECT_EQ(k, "k");
    EXPECT_EQ(v, "v=w");
    split_key_value("k", "=", k, v);
    EXPECT_EQ(k, "k");
    EXPECT_EQ(v, "");

    std::map<std::string, std::string> m{{"keep", "1"}};
    parse_key_values("a=1,b=2,a=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}, {"keep", "1"}}));

    std::vector<std::pair<std::string, std::string>> l;
    parse_key_value_list("a=1,b=2,a=3", ",", "=", l);
    EXPECT_EQ(l, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"a", "3"}}));
}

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
        int64_t v = -1;
        EXPECT_EQ(parse_integer(c.text, c.base, c.lo, c.hi, v), c.rc) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}
