#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/metrics/WgsMetricsAlgo.h"
#include "base/JavaRandom.h"

namespace {

TEST(JavaRandom, DrawsOfTheJavaGenerator)
{
    // java.util.Random(51): nextDouble four times, then nextInt afresh.
    JavaUtil::Random r(51);
    EXPECT_EQ(r.nextDouble(), 0.7296240607935824);
    EXPECT_EQ(r.nextDouble(), 0.7837023678833833);
    EXPECT_EQ(r.nextDouble(), 0.19187875415120714);
    EXPECT_EQ(r.nextDouble(), 0.28463758893185953);
    JavaUtil::Random again(51);
    EXPECT_EQ(again.next(32), -1161255810);
}

TEST(HetSensitivity, OneQualityGivesTheBinomialTail)
{
    // Every draw is 30, so m alt reads of n reach the threshold for n when
    // 30 m >= (n log10 2 + 3) 10; for n = 10 that is m >= 3.
    std::vector<double> quality(31, 0.0);
    quality[30] = 1;
    std::vector<double> depth(12, 0.0);
    depth[10] = 1;
    EXPECT_DOUBLE_EQ(theoreticalHetSensitivity(depth, quality, 20, 3.0), 968.0 / 1024);
    depth[10] = 0.5;
    depth[1] = 0.5; // one read never reaches the threshold (needs m >= 1.1)
    EXPECT_DOUBLE_EQ(theoreticalHetSensitivity(depth, quality, 20, 3.0), 0.5 * 968.0 / 1024);
    EXPECT_EQ(theoreticalHetSensitivity(depth, quality, 0, 3.0), 0);
}

TEST(HetSensitivity, SeededSamplingIsPinned)
{
    std::vector<double> quality(41, 0.0);
    quality[20] = 0.5, quality[30] = 0.3, quality[40] = 0.2;
    std::vector<double> depth(21, 1.0 / 21);
    // Bit for bit, whatever the machine.
    EXPECT_EQ(theoreticalHetSensitivity(depth, quality, 1000, 3.0), 0x1.96a40ba1fcaf3p-1);
}

TEST(WgsMetricsCounts, SummaryOfAHistogram)
{
    const struct {
        std::vector<uint64_t> depth;
        double mean, sd, median, mad;
    } cases[] = {
        {{0, 0, 4}, 2, 0, 2, 0}, // one value: its key, not the first key
        {{0, 0, 0, 0, 0, 1}, 5, 0, 5, 0},
        {{2, 1, 0, 1}, 1, std::sqrt(2.0), 0.5, 0.5},
    };
    for (const auto& c : cases) {
        WgsMetricsCounts t;
        t.territory = 10;
        t.depth_histogram = c.depth;
        t.finalize(10);
        EXPECT_DOUBLE_EQ(t.mean, c.mean);
        EXPECT_DOUBLE_EQ(t.sd, c.sd);
        EXPECT_DOUBLE_EQ(t.median, c.median);
        EXPECT_DOUBLE_EQ(t.mad, c.mad);
        // No base excluded or counted: fractions 0, not undefined.
        EXPECT_EQ(t.exc_total, 0);
    }
}

TEST(WgsMetricsCounts, HetSnpQualityStaysFinite)
{
    WgsMetricsCounts t;
    t.territory = 1;
    t.depth_histogram = {0, 1};
    t.baseq_histogram = std::vector<uint64_t>(31, 0);
    t.baseq_histogram[30] = 1;
    // No depth above 0: sensitivity 0, quality 0 (not -0).
    t.unfiltered_depth_histogram = {1};
    t.finalize(10);
    EXPECT_EQ(t.het_sensitivity, 0);
    EXPECT_FALSE(std::signbit(t.het_q));
    // Depth 200 of quality 30: every draw reaches, sensitivity 1, capped.
    WgsMetricsCounts u = WgsMetricsCounts{};
    u.territory = 1;
    u.depth_histogram = {0, 1};
    u.baseq_histogram = t.baseq_histogram;
    u.unfiltered_depth_histogram = std::vector<uint64_t>(201, 0);
    u.unfiltered_depth_histogram[200] = 1;
    u.finalize(10);
    EXPECT_EQ(u.het_sensitivity, 1);
    EXPECT_EQ(u.het_q, 160);
}

} // namespace
