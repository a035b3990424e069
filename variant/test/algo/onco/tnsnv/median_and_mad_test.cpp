#include "algo/onco/tnsnv/median_and_mad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(MedianAndMad, Cases)
{
    struct Case {
        std::vector<uint64_t> values;
        double median, mad;
    } cases[] = {
        {{3, 1, 4, 1}, 2, 1},
        {{5}, 5, 0},
        {{}, -1, -1},
        {{100, 1, 3, 2, 4}, 3, 1},
        {{7, 7}, 7, 0},
        // The even-count median is halved in single precision: the sum
        // 33554435 rounds to 33554436 there, giving 16777218, not
        // 16777217.5; the deviations from it are in double.
        {{16777218, 16777217}, 16777218, 0.5},
    };
    for (Case& c : cases) {
        std::vector<uint64_t> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        double median = 0, mad = 0;
        medianAndMad(c.values, median, mad);
        EXPECT_EQ(median, c.median) << testing::PrintToString(sorted);
        EXPECT_EQ(mad, c.mad) << testing::PrintToString(sorted);
        EXPECT_EQ(c.values, sorted);
    }
}

} // namespace
