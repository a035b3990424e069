/*
 * Checks the small statistics helpers against results worked out by hand. The flag of median and
 * percentile decides whether the caller's array may be reordered, so the tests compare the array
 * afterwards as well as the result.
 */
#include "algo/cnv/cnv_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"

TEST(CnvStats, MedianAveragesMiddlePairAndSortsOnlyInPlace)
{
    std::vector<double> even{1, 4, 2, 8};
    EXPECT_EQ(median(even.data(), 4, false), 3.0);
    EXPECT_EQ(even, (std::vector<double>{1, 4, 2, 8}));
    EXPECT_EQ(median(even.data(), 4, true), 3.0);
    EXPECT_EQ(even, (std::vector<double>{1, 2, 4, 8}));
    std::vector<double> odd{5, 1, 3};
    EXPECT_EQ(median(odd.data(), 3, false), 3.0);
}

TEST(CnvStats, PercentileInterpolatesWithoutExtrapolating)
{
    // The wanted values fit a rank of p / 100 * (count + 1), clamped to the data: p 25 of 10
    // values gives rank 2.75, and p 5 gives 0.55, hence the smallest.
    struct Case {
        double p;
        double want;
    } cases[] = {{25, 2.75}, {5, 1}, {95, 10}, {0, 1}, {100, 10}, {50, 5.5}, {-3, 1}, {250, 10}};
    std::vector<double> values{10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (const auto& c : cases) {
        std::vector<double> copy = values;
        EXPECT_DOUBLE_EQ(percentile(copy.data(), 10, false, c.p), c.want) << c.p;
        EXPECT_EQ(copy, values) << c.p;
        EXPECT_DOUBLE_EQ(percentile(values, 10, c.p), c.want) << c.p;
    }
    // Only the first count values take part.
    EXPECT_DOUBLE_EQ(percentile(std::vector<double>{1, 2, 100}, 2, 100), 2);
}

TEST(CnvStats, StandardDeviationDividesByCountLessOne)
{
    // Mean 5, squared deviations sum to 32, divided by 7.
    std::vector<double> v{2, 4, 4, 4, 5, 5, 7, 9};
    EXPECT_NEAR(standardDeviation(v.data(), 8), std::sqrt(32.0 / 7), 1e-15);
    EXPECT_NEAR(standardDeviation(v.data(), 8), 2.138, 5e-4);
    double one = 3;
    // A count of 1 leaves a divisor of 0 and hence NaN.
    EXPECT_TRUE(std::isnan(standardDeviation(&one, 1)));
}

TEST(CnvStats, RowVariancesPerRow)
{
    // Row 0 has mean 2.5 and squared deviations summing to 5, divided by 3.
    RowMajorMatrix m(2, 4, {1, 2, 3, 4, 2, 2, 2, 2});
    auto sd = rowVariances(m, true);
    auto var = rowVariances(m, false);
    ASSERT_EQ(sd.size(), 2u);
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(5.0 / 3));
    EXPECT_EQ(var[0], sd[0] * sd[0]);
    EXPECT_EQ(sd[1], 0.0);
    EXPECT_EQ(var[1], 0.0);
}
