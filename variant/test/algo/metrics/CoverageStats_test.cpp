// Depth histogram layouts, quantile texts, histogram and statistics merges,
// and the order and names of partition groups.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "algo/metrics/CoverageStats.h"

namespace {

std::vector<int32_t> range(int32_t from, int32_t to)
{
    std::vector<int32_t> v(static_cast<size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(HistogramLayout, BoundsByScaleAndCount)
{
    const struct {
        int32_t low, high, bins;
        bool log;
        std::vector<int32_t> bounds;
    } cases[] = {
        // The defaults: one bin per depth up to 500, both scales.
        {1, 500, 499, true, range(0, 500)},
        {1, 500, 499, false, range(0, 500)},
        // Width 0.5 below one depth: ten bins, no bound 0 added for low 0.
        {0, 10, 20, false, range(0, 10)},
        {10, 110, 4, false, {0, 10, 35, 60, 85, 110}},
        // Half-way widths round to even.
        {0, 5, 2, false, {0, 2, 5}},
        {1, 1000, 10, true, {0, 1, 2, 3, 4, 8, 16, 32, 64, 126, 251, 1000}},
        // Low 0 on the log scale starts at 1.
        {0, 4, 3, true, {0, 1, 2, 3, 4}},
        // More bins than depths on the log scale: one per depth, in order.
        {1, 100, 499, true, range(0, 100)},
        // Depths past the lookup table.
        {0, 200000, 4, false, {0, 50000, 100000, 150000, 200000}},
    };
    for (const auto& c : cases) {
        HistogramLayout l;
        l.build(c.low, c.high, c.bins, c.log);
        EXPECT_EQ(l.bounds(), c.bounds) << c.low << " " << c.high << " " << c.bins << " " << c.log;
        // Every depth lands in the bin whose bounds hold it.
        for (int32_t d = 0; d <= c.high + 2; ++d) {
            const size_t k = l.binOf(d);
            ASSERT_LT(k, l.binCount());
            EXPECT_LE(l.bound(k), d);
            if (k + 1 < l.binCount()) {
                EXPECT_LT(d, l.bound(k + 1)) << d;
            }
        }
    }
}

TEST(HistogramLayout, BinsOfDepthsOutsideTheLookup)
{
    HistogramLayout l;
    l.build(1, 500, 499, true);
    EXPECT_EQ(l.binOf(-5), 0u);
    EXPECT_EQ(l.binOf(499), 499u);
    EXPECT_EQ(l.binOf(500), 500u);
    EXPECT_EQ(l.binOf(1000000000), 500u);
    EXPECT_EQ(l.bound(501), 500) << "bounds past the end read as high";
}

struct Quantiles {
    std::vector<int64_t> depths;
    std::string q1, median, q3;
    double above15;
    int32_t regionMedian;
};

TEST(DepthHistogram, QuantileTextsPercentsAndMedians)
{
    HistogramLayout l;
    l.build(1, 500, 499, true);
    const Quantiles cases[] = {
        // All at one depth: the upper edge of its bin.
        {std::vector<int64_t>(10, 30), "31", "31", "31", 100.0, 30},
        // Above the top bin.
        {std::vector<int64_t>(10, 500), ">500", ">500", ">500", 100.0, 500},
        {std::vector<int64_t>(4, 12345), ">500", ">500", ">500", 100.0, 500},
        // Zero depth.
        {std::vector<int64_t>(10, 0), "1", "1", "1", 0.0, 0},
        {{1, 2, 3, 4}, "2", "3", "4", 0.0, 2},
        {{0, 0, 20, 20, 20}, "1", "21", "21", 60.0, 20},
        {{7}, "8", "8", "8", 0.0, 7},
        // No values: the first edge, nothing above any threshold.
        {{}, "1", "1", "1", 0.0, 0},
    };
    for (const auto& c : cases) {
        DepthHistogram h;
        h.init(l);
        for (int64_t d : c.depths)
            h.add(d);
        SCOPED_TRACE(testing::PrintToString(c.depths));
        EXPECT_EQ(h.quantile(0.25), c.q1);
        EXPECT_EQ(h.quantile(0.5), c.median);
        EXPECT_EQ(h.quantile(0.75), c.q3);
        EXPECT_DOUBLE_EQ(h.percentAbove(15), c.above15);
        EXPECT_EQ(h.median(), c.regionMedian);
    }
    // A histogram never given a layout (a gene no region touched).
    const DepthHistogram none;
    EXPECT_EQ(none.quantile(0.5), "1");
    EXPECT_EQ(none.percentAbove(15), 0.0);
}

TEST(DepthHistogram, PercentAboveTakesTheThresholdsBin)
{
    HistogramLayout l;
    l.build(10, 110, 4, false); // bins from 0, 10, 35, 60, 85, 110
    DepthHistogram h;
    h.init(l);
    for (int64_t d : {0, 12, 34, 40, 90, 200})
        h.add(d);
    EXPECT_DOUBLE_EQ(h.percentAbove(36), 50.0) << "the whole bin from 35 counts, 34 does not";
    EXPECT_DOUBLE_EQ(h.percentAbove(-3), 100.0);
    EXPECT_DOUBLE_EQ(h.percentAbove(1000), 100.0 / 6);
    EXPECT_EQ(h.suffixSums(), (std::vector<int64_t>{6, 5, 3, 2, 2, 1}));
}

TEST(DepthHistogram, MergeTakesTheFirstLayoutAndAddsBinByBin)
{
    HistogramLayout l;
    l.build(0, 4, 3, true);
    DepthHistogram a, b;
    a.init(l);
    a.add(1);
    a.add(9);
    b.merge(a); // b had no bins: a copy
    EXPECT_EQ(b.layout, &l);
    EXPECT_EQ(b.bins, a.bins);
    EXPECT_EQ(b.count, 2);
    b.merge(a);
    EXPECT_EQ(b.bins, (std::vector<int64_t>{0, 2, 0, 0, 2}));
    EXPECT_EQ(b.count, 4);
    // A shorter list of bins grows to the other's length.
    DepthHistogram shortOne;
    shortOne.layout = &l;
    shortOne.bins = {1};
    shortOne.count = 1;
    shortOne.merge(a);
    EXPECT_EQ(shortOne.bins, (std::vector<int64_t>{1, 1, 0, 0, 1}));
    EXPECT_EQ(shortOne.count, 3);
}

TEST(CoverageStats, MergeAddsLociGroupsAndLocusHistograms)
{
    HistogramLayout l;
    l.build(0, 4, 3, true);
    CoverageStats shard;
    shard.loci = 2;
    shard.total = 7;
    auto& groups = shard.groups[5];
    groups.resize(2);
    for (auto& g : groups)
        g.hist.init(l);
    groups[0].hist.add(3);
    groups[0].sum = 3;
    groups[1].hist.add(4);
    groups[1].sum = 4;
    shard.locusHistograms[5].resize(2);
    for (auto& h : shard.locusHistograms[5]) {
        h.init(l);
        h.add(2);
    }

    CoverageStats total;
    mergeCoverageStats(total, shard);
    mergeCoverageStats(total, shard);
    EXPECT_EQ(total.loci, 4);
    EXPECT_EQ(total.total, 14);
    ASSERT_EQ(total.groups.count(5), 1u);
    ASSERT_EQ(total.groups[5].size(), 2u);
    EXPECT_EQ(total.groups[5][0].sum, 6);
    EXPECT_EQ(total.groups[5][1].hist.bins, (std::vector<int64_t>{0, 0, 0, 0, 2}));
    EXPECT_EQ(total.locusHistograms[5][1].count, 2);
    // An empty shard adds nothing and makes no partition entry.
    CoverageStats none;
    mergeCoverageStats(none, CoverageStats{});
    EXPECT_TRUE(none.groups.empty());
}

// A shard's statistics tell the scheduler what they hold: fifty read groups
// of 500-bin histograms are 400 kB, not a fixed guess.
TEST(CoverageStats, BytesGrowWithGroupsAndBins)
{
    HistogramLayout l;
    l.build(1, 500, 499, true);
    CoverageStats stats;
    const size_t empty = coverageStatsBytes(stats);
    auto& groups = stats.groups[2];
    groups.resize(50);
    for (auto& g : groups)
        g.hist.init(l);
    stats.locusHistograms[2].resize(50);
    for (auto& h : stats.locusHistograms[2])
        h.init(l);
    EXPECT_GE(coverageStatsBytes(stats), empty + 2 * 50 * l.binCount() * sizeof(int64_t));
}

TEST(PartitionGroups, TitlesAndKeyOrder)
{
    const std::pair<uint32_t, std::string> titles[] = {
        {1, "sample"}, {2, "readgroup"}, {5, "sample_library"},
        {28, "library_platform_center"}, {0, ""},
    };
    for (const auto& [mask, title] : titles)
        EXPECT_EQ(partitionTitle(mask), title);

    // Rows: sample, readgroup, library, platform, center indices.
    const ReadGroupRow s0l1 = {0, 0, 1, 0, -1}, s0lnull = {0, 1, -1, 0, -1},
                       s1l0 = {1, 2, 0, 0, 0};
    const struct {
        ReadGroupRow a, b;
        uint32_t mask;
        int order;
    } cases[] = {
        {s0l1, s0lnull, 4, 1},  // a missing library sorts first
        {s0l1, s0lnull, 1, 0},  // same sample
        {s0l1, s1l0, 5, -1},    // sample decides before library
        {s0l1, s1l0, 4, 1},
        {s0l1, s1l0, 8, 0},     // same platform
        {s0l1, s1l0, 16, -1},
        {s0l1, s1l0, 0, 0},     // no kind: one group
    };
    for (const auto& c : cases)
        EXPECT_EQ(compareGroupKeys(GroupKey{c.a, c.mask}, GroupKey{c.b, c.mask}), c.order)
            << c.mask;
}

} // namespace
