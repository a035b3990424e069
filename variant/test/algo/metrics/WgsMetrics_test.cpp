#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "algo/metrics/WgsMetricsAlgo.h"
#include "base/JavaRandom.h"
#include "base/coop.h"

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

TEST(JavaRandom, AdvanceSkipsAsManyDraws)
{
    for (uint64_t steps : {0, 1, 2, 3, 7, 64, 1000, 123457}) {
        JavaUtil::Random stepped(51), jumped(51);
        for (uint64_t i = 0; i < steps; ++i)
            stepped.next(32);
        jumped.advance(steps);
        EXPECT_EQ(jumped.next(32), stepped.next(32)) << steps;
        EXPECT_EQ(jumped.nextDouble(), stepped.nextDouble()) << steps;
    }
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

TEST(HetSensitivity, SamplingOnThePoolGivesTheSameBits)
{
    std::vector<double> three(41, 0.0);
    three[20] = 0.5, three[30] = 0.3, three[40] = 0.2;
    // One quality in 2000: most draws give up after 600 rejected attempts.
    std::vector<double> sparse(2000, 0.0);
    sparse[35] = 1;
    std::vector<double> wide(127, 0.0);
    for (int i = 2; i < 42; ++i)
        wide[i] = (i % 7 + 1) / 200.0;
    wide[37] = 0.4;
    std::vector<double> flat(21, 1.0 / 21), peaked(251);
    for (int i = 0; i < 251; ++i)
        peaked[i] = std::exp(-(i - 40) * (i - 40) / 200.0) / 25.0664;
    const struct {
        const std::vector<double>& depth;
        const std::vector<double>& quality;
        int32_t sampleSize;
        double expected; // from the serial sampler
    } cases[] = {
        {flat, three, 1000, 0x1.96a40ba1fcaf3p-1},
        {flat, sparse, 300, 0x1.119a0892ef956p-2},
        {peaked, wide, 700, 0x1.ffafc9d864d6cp-1},
        {peaked, three, 1, 0x1.ffd933b88f361p-1},
    };
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.addThread();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(theoreticalHetSensitivity(c.depth, c.quality, c.sampleSize, 3.0), c.expected) << i;
        EXPECT_EQ(theoreticalHetSensitivity(c.depth, c.quality, c.sampleSize, 3.0, &pool), c.expected) << i;
    }
    pool.shutdown();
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
