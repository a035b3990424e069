#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/metrics/MeanQualityByCycle.h"
#include "algo/metrics/QualDistribution.h"
#include "metrics_fixture.h"

using metricstest::quals;
using metricstest::Reads;
using metricstest::table;
using metricstest::title;

namespace {

struct ReadSpec {
    uint16_t flag;
    std::string seq;
    std::string qual;
};

std::string seqOf(size_t n)
{
    return std::string(n, 'A');
}

// Quality letters 0, 1, 2, ... in stored order.
std::string ascending(size_t n)
{
    std::string q;
    for (size_t i = 0; i < n; ++i)
        q += static_cast<char>(33 + i);
    return q;
}

const MeanQualityByCycleMetricBuilder::Settings kMeanQ{false, true, false};
const MeanQualityByCycleMetricBuilder::Settings kMeanOQ{false, true, true};

struct MeanCase {
    const char* what;
    std::vector<ReadSpec> reads;
    size_t lines;
    std::map<size_t, std::string> expect; // line index -> text
    int64_t readCount;
    friend void PrintTo(const MeanCase& c, std::ostream* os) { *os << c.what; }
};

class MeanQualityByCycleCases : public testing::TestWithParam<MeanCase> {};

TEST_P(MeanQualityByCycleCases, PrintsMeansPerCycle)
{
    const MeanCase& c = GetParam();
    Reads reads;
    MeanQualityByCycleMetric m(kMeanQ);
    for (const ReadSpec& r : c.reads)
        m.handleRead(*reads.add(r.flag, r.seq, r.qual), "", 0);
    EXPECT_EQ(title(m), "CYCLE\tMEAN_QUALITY");
    const auto lines = table(m);
    ASSERT_EQ(lines.size(), c.lines);
    for (const auto& [i, text] : c.expect)
        EXPECT_EQ(lines.at(i), text) << "line " << i;
    EXPECT_EQ(m.getReadCount(), c.readCount);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MeanQualityByCycleCases,
    testing::Values(
        MeanCase{"unpaired lengths 100 and 150: the longer read alone past 100",
                 {{0, seqOf(100), quals(100, 20)}, {0, seqOf(150), quals(150, 30)}},
                 150,
                 {{0, "1\t25.000000"}, {99, "100\t25.000000"}, {100, "101\t30.000000"}},
                 2},
        MeanCase{"pairs of 100: second reads numbered after the first",
                 {{0x41, seqOf(100), quals(100, 10)}, {0x81, seqOf(100), quals(100, 30)}},
                 200,
                 {{99, "100\t10.000000"}, {100, "101\t30.000000"}, {199, "200\t30.000000"}},
                 2},
        MeanCase{"first reads of 100, second of 150: cycles no first read reached",
                 {{0x41, seqOf(100), quals(100, 10)}, {0x81, seqOf(150), quals(150, 30)}},
                 300,
                 {{99, "100\t10.000000"}, {100, "101\tnan"}, {149, "150\tnan"},
                  {150, "151\t30.000000"}, {299, "300\t30.000000"}},
                 2},
        MeanCase{"a last-segment flag without the paired flag is a first read",
                 {{0x80, seqOf(4), quals(4, 7)}}, 4, {{3, "4\t7.000000"}}, 1},
        MeanCase{"reverse strand: the last stored quality is cycle 1",
                 {{0x10, seqOf(5), ascending(5)}},
                 5,
                 {{0, "1\t4.000000"}, {4, "5\t0.000000"}},
                 1},
        MeanCase{"QC-failed, secondary and supplementary reads add nothing; unmapped counts",
                 {{0x200, seqOf(3), quals(3, 40)}, {0x100, seqOf(3), quals(3, 40)},
                  {0x800, seqOf(3), quals(3, 40)}, {0x4, seqOf(2), quals(2, 12)},
                  {0x400, seqOf(2), quals(2, 20)}},
                 2,
                 {{0, "1\t16.000000"}, {1, "2\t16.000000"}},
                 2},
        MeanCase{"a read without qualities is counted but adds no cycle",
                 {{0, seqOf(8), "*"}, {0, seqOf(2), quals(2, 9)}},
                 2,
                 {{1, "2\t9.000000"}},
                 2},
        MeanCase{"no reads: the title alone", {}, 0, {}, 0}),
    [](const testing::TestParamInfo<MeanCase>& info) { return "case" + std::to_string(info.index); });

TEST(MeanQualityByCycleMetric, MergeEqualsOneMetricOverAllReads)
{
    Reads reads;
    MeanQualityByCycleMetric all(kMeanQ), a(kMeanQ), b(kMeanQ);
    const std::vector<ReadSpec> specs = {{0x41, seqOf(3), "#+5"},
                                         {0x81, seqOf(6), "!!!!!!"},
                                         {0x51, seqOf(5), ascending(5)}};
    for (size_t i = 0; i < specs.size(); ++i) {
        Read* r = reads.add(specs[i].flag, specs[i].seq, specs[i].qual);
        all.handleRead(*r, "", 0);
        (i == 1 ? a : b).handleRead(*r, "", 0); // b holds the shorter first reads
    }
    b.merge(a);
    EXPECT_EQ(table(b), table(all));
    EXPECT_EQ(b.getReadCount(), 3);
    b.reset();
    EXPECT_TRUE(table(b).empty());
    EXPECT_EQ(b.getReadCount(), 0);
}

TEST(MeanQualityByCycleMetric, OriginalQualityMetricCountsReadsAndPrintsNothing)
{
    Reads reads;
    MeanQualityByCycleMetric m(kMeanOQ);
    m.handleRead(*reads.add(0, seqOf(4), quals(4, 30)), "", 0);
    m.handleRead(*reads.add(0x100, seqOf(4), quals(4, 30)), "", 0);
    EXPECT_EQ(m.getReadCount(), 1);
    EXPECT_EQ(title(m), "");
    EXPECT_TRUE(table(m).empty());
}

const QualityDistributionMetricBuilder::Settings kDistQ{false, true, false, false};
const QualityDistributionMetricBuilder::Settings kDistOQ{false, true, false, true};

struct DistCase {
    const char* what;
    std::vector<ReadSpec> reads;
    std::vector<std::string> lines;
    int64_t readCount;
    friend void PrintTo(const DistCase& c, std::ostream* os) { *os << c.what; }
};

class QualityDistributionCases : public testing::TestWithParam<DistCase> {};

TEST_P(QualityDistributionCases, CountsBasesPerQuality)
{
    const DistCase& c = GetParam();
    Reads reads;
    QualityDistributionMetric m(kDistQ);
    for (const ReadSpec& r : c.reads)
        m.handleRead(*reads.add(r.flag, r.seq, r.qual), "", 0);
    EXPECT_EQ(title(m), "QUALITY\tCOUNT_OF_Q");
    EXPECT_EQ(table(m), c.lines);
    EXPECT_EQ(m.getReadCount(), c.readCount);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, QualityDistributionCases,
    testing::Values(
        DistCase{"ascending qualities, zero counts print nothing",
                 {{0, "ACGT", "!#!I"}, {0x10, "AC", "II"}},
                 {"0\t2", "2\t1", "40\t3"},
                 2},
        DistCase{"no-call bases are not counted at any quality",
                 {{0, "ANCN", "#$%&"}}, {"2\t1", "4\t1"}, 1},
        DistCase{"QC-failed, secondary and supplementary add nothing; unmapped and duplicates count",
                 {{0x200, "AA", "++"}, {0x100, "AA", "++"}, {0x800, "AA", "++"},
                  {0x4, "AA", "++"}, {0x400, "A", "+"}},
                 {"10\t3"},
                 2},
        DistCase{"qualities past the table and reads without qualities are skipped",
                 {{0, "ACG", "*"}, {0, "AC", std::string("!") + static_cast<char>(33 + 127)},
                  {0, "A", std::string(1, static_cast<char>(33 + 128))}},
                 {"0\t1", "127\t1"},
                 3},
        DistCase{"no reads: the title alone", {}, {}, 0}),
    [](const testing::TestParamInfo<DistCase>& info) { return "case" + std::to_string(info.index); });

TEST(QualityDistributionMetric, MergeAddsCountsAndReads)
{
    Reads reads;
    QualityDistributionMetric a(kDistQ), b(kDistQ);
    a.handleRead(*reads.add(0, "AC", "++"), "", 0);
    b.handleRead(*reads.add(0, "ACG", "+5+"), "", 0);
    a.merge(b);
    EXPECT_EQ(table(a), (std::vector<std::string>{"10\t4", "20\t1"}));
    EXPECT_EQ(a.getReadCount(), 2);
    a.reset();
    EXPECT_TRUE(table(a).empty());
    EXPECT_EQ(a.getReadCount(), 0);
}

TEST(QualityDistributionMetric, OriginalQualityMetricTakesNoRead)
{
    Reads reads;
    QualityDistributionMetric m(kDistOQ);
    m.handleRead(*reads.add(0, "ACGT", "IIII"), "", 0);
    EXPECT_EQ(m.getReadCount(), 0);
    EXPECT_EQ(title(m), "");
    EXPECT_TRUE(table(m).empty());
}

} // namespace
