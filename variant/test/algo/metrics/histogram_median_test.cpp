#include "algo/metrics/histogram_median.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct MedianCase {
    std::map<int, uint64_t> histogram;
    double median;
    double mad;
};

TEST(CountHistogramMedian, Cases)
{
    const MedianCase cases[] = {
        {{}, 0, 0},                                 // no counts
        {{{7, 0}, {9, 0}}, 0, 0},                   // only zero counts
        {{{42, 1}}, 42, 0},                         // one count
        {{{0, 0}, {5, 1}, {9, 0}}, 5, 0},           // one count among empty keys
        {{{1, 1}, {2, 1}, {3, 1}}, 2, 1},           // odd: the middle key
        {{{1, 1}, {2, 1}}, 1.5, 0.5},               // even: mean of the middle keys
        {{{10, 2}, {20, 2}}, 15, 5},                // even, split between keys
        {{{1, 3}, {100, 1}}, 1, 0},                 // skewed
        {{{-5, 1}, {0, 0}, {5, 1}, {7, 2}}, 6, 1},  // negative keys, empty key
        {{{100, 5}, {200, 5}, {300, 1}}, 200, 100}, // odd total over few keys
    };
    for (const MedianCase& c : cases) {
        const double median = countHistogramMedian(c.histogram);
        EXPECT_DOUBLE_EQ(median, c.median);
        EXPECT_DOUBLE_EQ(countHistogramMedianAbsDev(c.histogram, median), c.mad);
    }
}

TEST(CountHistogramMedian, EqualDeviationsShareOneKey)
{
    // Around 10: 8 and 12 both lie 2 away; deviations {0:1, 2:2, 5:1}.
    const std::map<int, uint64_t> h = {{5, 1}, {8, 1}, {10, 1}, {12, 1}};
    EXPECT_DOUBLE_EQ(countHistogramMedian(h), 9);
    EXPECT_DOUBLE_EQ(countHistogramMedianAbsDev(h, 10), 2);
}

} // namespace
