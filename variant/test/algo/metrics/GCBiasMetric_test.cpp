/*
 * Checks how GC-bias results are grouped into levels, counted, merged and printed. The level tests
 * turn options and read groups into an ordered list of entries and ask which groups an entry
 * matches. The metric tests mostly bypass read handling: they write window and read counts
 * straight into counts(), whose index follows the fixture's level list, then call finalize before
 * asking for detail and summary lines. The figures are small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/GCBias.h"
#include "base/Exception.h"
#include "readdata/BamHeader.h"
#include "metrics_fixture.h"

namespace {

// A null argument stands for a tag the group lacks: the tests expect "unknown" for a sample or
// library, and the group's id in place of a unit.
ReadGroup group(const char* id, const char* sample, const char* library, const char* unit)
{
    ReadGroup rg{};
    rg.id = id;
    rg.sample = sample;
    rg.library = library;
    rg.platformUnit = unit;
    return rg;
}

// Flattens each entry to one string, so a single comparison covers level, kind, value and order:
// {"SAMPLE", true, "s1"} becomes "SAMPLE UNIQUE s1".
std::vector<std::string> describe(const std::vector<GCBiasLevel>& levels)
{
    std::vector<std::string> out;
    for (const GCBiasLevel& l : levels)
        out.push_back(l.level + (l.unique ? " UNIQUE " : " ALL ") + l.value);
    return out;
}

TEST(GCBiasLevels, AllReadsFirstThenLevelsInHeaderOrder)
{
    const std::vector<ReadGroup> groups = {
        group("g1", "s2", "libA", "u1"), group("g2", "s1", nullptr, "u1"),
        group("g3", "s2", "libA", nullptr), group("g4", nullptr, "libB", nullptr)};
    const struct {
        std::set<std::string> levels;
        bool unique;
        std::vector<std::string> want;
    } cases[] = {
        {{"ALL_READS"}, false, {"ALL_READS ALL All Reads"}},
        {{"SAMPLE"}, false,
         {"ALL_READS ALL All Reads", "SAMPLE ALL s2", "SAMPLE ALL s1", "SAMPLE ALL unknown"}},
        // The order on the command line does not matter; unknown words are ignored.
        {{"READ_GROUP", "LIBRARY", "bogus", ""}, false,
         {"ALL_READS ALL All Reads", "LIBRARY ALL libA", "LIBRARY ALL unknown", "LIBRARY ALL libB",
          "READ_GROUP ALL u1", "READ_GROUP ALL g3", "READ_GROUP ALL g4"}},
        {{"LIBRARY"}, true,
         {"ALL_READS ALL All Reads", "ALL_READS UNIQUE All Reads", "LIBRARY ALL libA",
          "LIBRARY UNIQUE libA", "LIBRARY ALL unknown", "LIBRARY UNIQUE unknown",
          "LIBRARY ALL libB", "LIBRARY UNIQUE libB"}},
    };
    for (const auto& c : cases) {
        GCBiasOptions o;
        o.accumLevels = c.levels;
        o.alsoIgnoreDuplicates = c.unique;
        EXPECT_EQ(describe(gcBiasLevels(o, groups)), c.want);
    }
    // Two groups of one platform unit make one entry that both match.
    const GCBiasLevel unit{"READ_GROUP", false, "u1"};
    EXPECT_TRUE(gcBiasLevelMatches(unit, &groups[0]));
    EXPECT_TRUE(gcBiasLevelMatches(unit, &groups[1]));
    EXPECT_FALSE(gcBiasLevelMatches(unit, &groups[2]));
    EXPECT_TRUE(gcBiasLevelMatches({"SAMPLE", false, "unknown"}, &groups[3]));
}

class GCBiasMetricTest : public testing::Test {
protected:
    GCBiasMetricTest()
    {
        // The options hold a pointer to the list, so levels_ has to outlive the metrics built from
        // options_. counts()[0] belongs to All Reads, counts()[1] to the UNIQUE entry of sample
        // s1.
        options_.levels = &levels_;
    }
    std::vector<GCBiasLevel> levels_ = {{"ALL_READS", false, "All Reads"},
                                        {"SAMPLE", true, "s1"}};
    GCBiasOptions options_;
};

TEST_F(GCBiasMetricTest, DetailAndSummaryLines)
{
    GCBiasMetric m(options_), other(options_);
    auto& a = m.counts()[0];
    auto& b = other.counts()[0];
    // GC 30: 10 windows, 30 reads; GC 50: 20 windows, 5 reads; GC 70: 10
    // windows, 5 reads (one more window with GC 70 from the other shard).
    a.windows[30] = 10, a.readStarts[30] = 20, a.bases[30] = 2000, a.errors[30] = 2;
    // merge adds count by count: GC 30 ends with 20 + 10 reads and 3 errors in 3000 bases.
    b.readStarts[30] = 10, b.bases[30] = 1000, b.errors[30] = 1;
    a.windows[50] = 20, a.readStarts[50] = 5, a.bases[50] = 500;
    a.windows[70] = 9, a.readStarts[70] = 5, a.bases[70] = 500, a.errors[70] = 500;
    b.windows[70] = 1;
    a.totalClusters = 7, b.totalClusters = 3, a.alignedReads = 40;
    m.merge(other);
    m.finalize();
    m.finalize(); // again: no change
    std::vector<std::vector<std::string>> out;
    m.getTextOutputs(out);
    // The last figure of a detail line is sqrt(reads) / windows / mean: for GC 30, sqrt(30) / 10 /
    // 1 = 0.547723.
    ASSERT_EQ(out.size(), 1u);
    // mean = 40 reads / 40 windows = 1. Quality: -10 log10(3/3000) = 30,
    // none without errors, -10 log10(1) = 0.
    EXPECT_EQ(out[0], (std::vector<std::string>{
                          "All Reads\tALL\t30\t10\t30\t30\t3.000000\t0.547723\t\t\t",
                          "All Reads\tALL\t50\t20\t5\t0\t0.250000\t0.111803\t\t\t",
                          "All Reads\tALL\t70\t10\t5\t0\t0.500000\t0.223607\t\t\t"}));
    // Dropout: GC 50 is 37.5 points short and counts on both sides, GC 70
    // 12.5; GC 30 has a surplus.
    std::vector<std::string> summary;
    // A dropout sums, over GC values, the share of windows less the share of reads where that is
    // positive: GC 50 has 20 of 40 windows but 5 of 40 reads, 50 - 12.5 = 37.5. The five figures
    // after the dropouts are coverages in rising bands of GC, with 30, 50 and 70 in the second,
    // third and fourth.
    m.getSummaryOutputs(summary);
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "All Reads\tALL\t100\t10\t40\t37.500000\t50.000000\t0.000000\t3.000000"
                           "\t0.250000\t0.500000\t0.000000\t\t\t"}));
    std::string title;
    m.getSummaryTitles(title);
    EXPECT_EQ(title.rfind("ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\t", 0), 0u);
}

TEST_F(GCBiasMetricTest, EntriesWithoutReadsAreLeftOut)
{
    GCBiasMetric m(options_);
    m.counts()[0].windows[40] = 5;
    m.counts()[0].totalClusters = 3; // unmapped reads only
    // Reads but no counted window: a summary line, no detail line.
    m.counts()[1].readStarts[0] = 2;
    // The mean would be 2 reads over 0 windows; the expected line has zeros in place of that
    // division.
    m.counts()[1].alignedReads = 2;
    m.finalize();
    std::vector<std::vector<std::string>> out;
    m.getTextOutputs(out);
    EXPECT_TRUE(out.at(0).empty());
    std::vector<std::string> summary;
    m.getSummaryOutputs(summary);
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "Sample\tUNIQUE\t100\t0\t2\t0.000000\t0.000000\t0.000000\t0.000000"
                           "\t0.000000\t0.000000\t0.000000\ts1\t\t"}));
}

TEST_F(GCBiasMetricTest, ReadsOneAtATimeAreRefused)
{
    GCBiasMetric m(options_);
    metricstest::Reads reads;
    EXPECT_THROW(m.handleRead(*reads.add(0, "A", "I"), "A", 0), RuntimeError);
}

// A shard's copy with read-group levels holds thousands of count sets; its
// result says so to the scheduler's memory cap.
TEST_F(GCBiasMetricTest, ShardResultsReportTheirLevelCounts)
{
    auto m = std::make_unique<GCBiasMetric>(options_);
    m->counts().resize(2001);
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
    metrics.push_back(std::move(m));
    const ReadMetricsAlgo::Result result(std::move(metrics));
    // A lower bound, as the result may count more than the level entries. The size of the metric
    // object alone, without the entries it holds, would fall far short of it.
    EXPECT_GE(result.size(), 2001 * sizeof(GCBiasLevelCounts));
}

} // namespace
