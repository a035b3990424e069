/*
 * Checks the wording describeRange gives for a violated range. A bound at the extreme of its type
 * counts as open and is left out, giving ">=" or "<=" forms; when both or neither are open, the
 * full interval is printed.
 */
#include "base/describe_range.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(DescribeRange, IntegerBounds)
{
    const struct {
        int32_t lo, hi;
        const char* text;
    } cases[] = {
        {1, kMax, "not an integer >= 1"},
        {-3, kMax, "not an integer >= -3"},
        {kMin, 9, "not an integer <= 9"},
        {0, 100, "out of range [0, 100]"},
        {kMin, kMax, "out of range [-2147483648, 2147483647]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeRange(c.lo, c.hi), c.text) << c.lo << " " << c.hi;
}

TEST(DescribeRange, DoubleBounds)
{
    // Doubles print with six decimals, so 1e-7 shows as 0.000000. The open lower end is -DBL_MAX,
    // not DBL_MIN, which is a tiny positive number.
    const struct {
        double lo, hi;
        const char* text;
    } cases[] = {
        {0.5, DBL_MAX, "not a double >= 0.500000"},
        {-DBL_MAX, 1e-7, "not a double <= 0.000000"},
        {0, 1, "out of range [0.000000, 1.000000]"},
        {-2.25, 3, "out of range [-2.250000, 3.000000]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describeRange(c.lo, c.hi), c.text) << c.lo << " " << c.hi;
    // Both ends open: every digit of the largest double, as printf gives it.
    char max[400];
    // DBL_MAX has 309 digits before the point, so 316 characters plus the terminator fit.
    std::snprintf(max, sizeof max, "%f", DBL_MAX);
    EXPECT_EQ(describeRange(-DBL_MAX, DBL_MAX),
              std::string("out of range [-") + max + ", " + max + "]");
}

} // namespace
