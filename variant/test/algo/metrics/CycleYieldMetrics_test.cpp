/*
 * Builds reads from a flag, bases and quality text, runs them through two metrics and compares the
 * printed title and table with literal tab-separated text. The table-driven cases feed one metric
 * in a single pass, while two further tests split the same reads over two metrics, merge them and
 * expect the table of one metric that saw them all. The quality yield metric is finalized after
 * its last read or merge and before its table is read; the per-cycle one is read without that
 * step. With no reads, the first still prints a line of zeros and the second prints no lines.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "algo/metrics/BaseDistributionByCycle.h"
#include "algo/metrics/QualityYield.h"
#include "metrics_fixture.h"

using metricstest::quals;
using metricstest::Reads;
using metricstest::table;
using metricstest::title;

namespace {

// The flag is a sum of SAM bits: 0x91, for example, is paired (0x1), reverse strand (0x10) and
// second of the pair (0x80).
struct ReadSpec {
    uint16_t flag;
    // Bases in the order an alignment record stores them, so in a 0x10 read the last base is the
    // first one sequenced.
    std::string seq;
    // Phred+33 text, or "*" for a read without qualities. The per-cycle tests ignore this field
    // and make qualities to fit the length of seq.
    std::string qual;
};

// Phred+33 text of the given values.
std::string qualText(std::initializer_list<int> values)
{
    // Quality 19 becomes '4' (33 + 19 = 52) and 40 becomes 'I' (73).
    std::string q;
    for (int v : values)
        q += static_cast<char>(33 + v);
    return q;
}

// ---------------------------------------------------------------- QualityYield

struct YieldCase {
    const char* what;
    QualityYieldMetricsBuilder::Settings settings;
    std::vector<ReadSpec> reads;
    // TOTAL_READS .. PF_Q20_EQUIVALENT_YIELD
    std::string line;
    // GoogleTest finds this by argument-dependent lookup and prints the description when a case
    // fails, instead of the bytes of the struct.
    friend void PrintTo(const YieldCase& c, std::ostream* os) { *os << c.what; }
};

class QualityYieldCases : public testing::TestWithParam<YieldCase> {};

TEST_P(QualityYieldCases, CountsReadsBasesAndYield)
{
    const YieldCase& c = GetParam();
    Reads reads;
    QualityYieldMetrics m(c.settings);
    for (const ReadSpec& r : c.reads)
        m.handleRead(*reads.add(r.flag, r.seq, r.qual), "", 0);
    // The yield columns are quality sums divided by 20, and that division has to wait until the
    // last read is in.
    m.finalize();
    EXPECT_EQ(title(m), "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\t"
                        "PF_Q20_BASES\tQ30_BASES\tPF_Q30_BASES\tQ20_EQUIVALENT_YIELD\t"
                        "PF_Q20_EQUIVALENT_YIELD");
    // Comparing against a one-element vector also checks that exactly one line is printed, even
    // for the case without reads.
    EXPECT_EQ(table(m), std::vector<std::string>{c.line});
}

// The first setting lets in secondary alignments (0x100); turning on the second as well lets in
// supplementary ones (0x800). They are set by position, so their order matters.
const QualityYieldMetricsBuilder::Settings kNone{false, false};

// In the QC-failed case the qualities 30, 40 and 20 add up to 90, so the yield is 90 / 20 = 4,
// while the passing read alone gives 20 / 20 = 1. Its read length is 3 bases / 2 reads = 1. The
// cases are named by index because GoogleTest allows only letters, digits and underscores in these
// names, which the descriptions would break.
INSTANTIATE_TEST_SUITE_P(
    Reads, QualityYieldCases,
    testing::Values(
        YieldCase{"no reads: a line of zeros", kNone, {}, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
        YieldCase{"qualities 40, 40, 19: yield 99 / 20",
                  kNone, {{0, "ACG", qualText({40, 40, 19})}},
                  "1\t1\t3\t3\t3\t2\t2\t2\t2\t4\t4"},
        YieldCase{"quality 30 in Q20 and Q30, 29 in Q20 only, 19 in neither",
                  kNone, {{0, "ACG", qualText({30, 29, 19})}},
                  "1\t1\t3\t3\t3\t2\t2\t1\t1\t3\t3"},
        YieldCase{"lengths 100 and 151: read length by integer division",
                  kNone, {{0, std::string(100, 'A'), quals(100, 2)},
                          {0x10, std::string(151, 'C'), quals(151, 2)}},
                  "2\t2\t125\t251\t251\t0\t0\t0\t0\t25\t25"},
        YieldCase{"a QC-failed read adds to no PF column",
                  kNone, {{0x200, "AC", qualText({30, 40})}, {0x4, "A", qualText({20})}},
                  "2\t1\t1\t3\t1\t3\t1\t2\t0\t4\t1"},
        YieldCase{"secondary and supplementary left out by default; unmapped and duplicates in",
                  kNone, {{0x100, "AC", quals(2, 30)}, {0x800, "AC", quals(2, 30)},
                          {0x900, "AC", quals(2, 30)}, {0x4, "A", quals(1, 30)},
                          {0x400, "A", quals(1, 30)}},
                  "2\t2\t1\t2\t2\t2\t2\t2\t2\t3\t3"},
        YieldCase{"include_secondary: a read both secondary and supplementary still left out",
                  {true, false}, {{0x100, "AC", quals(2, 30)}, {0x800, "AC", quals(2, 30)},
                                  {0x900, "AC", quals(2, 30)}},
                  "1\t1\t2\t2\t2\t2\t2\t2\t2\t3\t3"},
        YieldCase{"both options: every alignment",
                  {true, true}, {{0x100, "AC", quals(2, 30)}, {0x800, "AC", quals(2, 30)},
                                 {0x900, "AC", quals(2, 30)}},
                  "3\t3\t2\t6\t6\t6\t6\t6\t6\t9\t9"},
        YieldCase{"a read without qualities adds its bases but no quality",
                  kNone, {{0, "ACGT", "*"}, {0, "AC", quals(2, 40)}},
                  "2\t2\t3\t6\t6\t2\t2\t2\t2\t4\t4"}),
    [](const testing::TestParamInfo<YieldCase>& info) { return "case" + std::to_string(info.index); });

TEST(QualityYieldMetrics, MergedShardsEqualOneMetric)
{
    Reads reads;
    QualityYieldMetrics all(kNone), a(kNone), b(kNone);
    // The yields are divided once, after the merge: 3 x 13 / 20 = 1, not 0.
    const std::vector<ReadSpec> specs = {
        {0, "A", quals(1, 13)}, {0x200, "A", quals(1, 13)}, {0x41, "A", quals(1, 13)}};
    // The first read goes to a, the other two to b. The PF yield shows when the division happens:
    // each shard holds one passing read, and 13 / 20 is 0 in both, but the merged sum gives 26 /
    // 20 = 1.
    for (size_t i = 0; i < specs.size(); ++i) {
        Read* r = reads.add(specs[i].flag, specs[i].seq, specs[i].qual);
        all.handleRead(*r, "", 0);
        (i == 0 ? a : b).handleRead(*r, "", 0);
    }
    a.merge(b);
    // Only the merge target is finalized; b hands over its sums undivided.
    a.finalize();
    all.finalize();
    EXPECT_EQ(table(a), table(all));
    EXPECT_EQ(table(a), std::vector<std::string>{"3\t2\t1\t3\t2\t0\t0\t0\t0\t1\t1"});
    // The read count includes the QC-failed read, as TOTAL_READS does.
    EXPECT_EQ(a.getReadCount(), 3);
    // After a reset the metric must print what a new one without reads prints, with nothing left
    // of the merged sums.
    a.reset();
    a.finalize();
    EXPECT_EQ(table(a), std::vector<std::string>{"0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"});
}

// ---------------------------------------------------------------- BaseDistributionByCycle

struct BaseCase {
    const char* what;
    BaseDistributionByCycleMetricsBuilder::Settings settings;
    std::vector<ReadSpec> reads;
    std::vector<std::string> lines;
    // Reads that passed the filters, not reads handed in: the case with five flags expects 3,
    // since its secondary and supplementary reads are dropped.
    int64_t readCount;
    friend void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.what; }
};

class BaseDistributionCases : public testing::TestWithParam<BaseCase> {};

TEST_P(BaseDistributionCases, PrintsPercentagesPerCycleAndEnd)
{
    const BaseCase& c = GetParam();
    Reads reads;
    BaseDistributionByCycleMetrics m(c.settings);
    // Qualities are all 30 and as long as the bases, since only the bases matter here.
    for (const ReadSpec& r : c.reads)
        m.handleRead(*reads.add(r.flag, r.seq, quals(r.seq.size(), 30)), "", 0);
    EXPECT_EQ(title(m), "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
    EXPECT_EQ(table(m), c.lines);
    EXPECT_EQ(m.getReadCount(), c.readCount);
}

// The first setting keeps aligned reads only, the second keeps reads that pass QC only; with both
// off, unmapped and QC-failed reads count too.
const BaseDistributionByCycleMetricsBuilder::Settings kAll{false, false};

// One line: read end, cycle and the five percentages.
std::string row(int end, int cycle, const char* pcts)
{
    return std::to_string(end) + "\t" + std::to_string(cycle) + "\t" + pcts;
}

// The columns run A, C, G, T, N, with six decimals as in the printed table.
const char k100A[] = "100.000000\t0.000000\t0.000000\t0.000000\t0.000000";
const char k100C[] = "0.000000\t100.000000\t0.000000\t0.000000\t0.000000";
const char k100G[] = "0.000000\t0.000000\t100.000000\t0.000000\t0.000000";
const char k100T[] = "0.000000\t0.000000\t0.000000\t100.000000\t0.000000";
const char k100N[] = "0.000000\t0.000000\t0.000000\t0.000000\t100.000000";
// A cycle that no read of that end reaches has no bases to divide by, and its line must still
// print as zeros.
const char kZero[] = "0.000000\t0.000000\t0.000000\t0.000000\t0.000000";

// Percentages are taken over the bases seen at a cycle, not over all reads: with AC and AGT, cycle
// 2 has two bases and gives 50 each, while cycle 3 has one and gives 100. Second reads are
// numbered on from the longest read of either end: with A and CC that length is 2, so read end 1
// gets cycles 1 and 2, the latter empty, and read end 2 gets 3 and 4.
INSTANTIATE_TEST_SUITE_P(
    Reads, BaseDistributionCases,
    testing::Values(
        BaseCase{"single-end: read end 1 only, to the longest read",
                 kAll, {{0, "AC", ""}, {0, "AGT", ""}},
                 {row(1, 1, k100A), row(1, 2, "0.000000\t50.000000\t50.000000\t0.000000\t0.000000"),
                  row(1, 3, k100T)},
                 2},
        BaseCase{"reverse read ACGT: reordered by cycle, not complemented",
                 kAll, {{0x10, "ACGT", ""}},
                 {row(1, 1, k100T), row(1, 2, k100G), row(1, 3, k100C), row(1, 4, k100A)},
                 1},
        BaseCase{"pairs: the second reads' cycles follow the first reads', reverse ones reordered",
                 kAll, {{0x41, "AC", ""}, {0x91, "GT", ""}},
                 {row(1, 1, k100A), row(1, 2, k100C), row(2, 3, k100T), row(2, 4, k100G)},
                 2},
        BaseCase{"second reads longer than first: empty cycles print 0",
                 kAll, {{0x41, "A", ""}, {0x81, "CC", ""}},
                 {row(1, 1, k100A), row(1, 2, kZero), row(2, 3, k100C), row(2, 4, k100C)},
                 2},
        BaseCase{"flag 0x80 without 0x1 is read end 1",
                 kAll, {{0x80, "G", ""}}, {row(1, 1, k100G)}, 1},
        BaseCase{"N and IUPAC codes count as N",
                 kAll, {{0, "NRY", ""}}, {row(1, 1, k100N), row(1, 2, k100N), row(1, 3, k100N)}, 1},
        BaseCase{"secondary and supplementary never; QC-failed, unmapped, duplicates by default",
                 kAll, {{0x100, "A", ""}, {0x800, "A", ""}, {0x200, "C", ""}, {0x4, "G", ""},
                        {0x400, "T", ""}},
                 {row(1, 1, "0.000000\t33.333333\t33.333333\t33.333333\t0.000000")},
                 3},
        BaseCase{"pf_reads_only drops QC-failed reads",
                 {false, true}, {{0x200, "C", ""}, {0x4, "G", ""}}, {row(1, 1, k100G)}, 1},
        BaseCase{"aligned_reads_only drops unmapped reads",
                 {true, false}, {{0x200, "C", ""}, {0x4, "G", ""}}, {row(1, 1, k100C)}, 1},
        BaseCase{"no reads: the title alone", kAll, {}, {}, 0}),
    [](const testing::TestParamInfo<BaseCase>& info) { return "case" + std::to_string(info.index); });

TEST(BaseDistributionByCycleMetrics, MergedShardsEqualOneMetric)
{
    Reads reads;
    BaseDistributionByCycleMetrics all(kAll), a(kAll), b(kAll);
    const std::vector<ReadSpec> specs = {
        {0x41, "ACGTA", ""}, {0x81, "GG", ""}, {0x51, "TT", ""}, {0x91, "ACGTAC", ""}};
    for (size_t i = 0; i < specs.size(); ++i) {
        Read* r = reads.add(specs[i].flag, specs[i].seq, quals(specs[i].seq.size(), 30));
        all.handleRead(*r, "", 0);
        (i % 2 ? a : b).handleRead(*r, "", 0); // a holds the longest read
    }
    // b holds only first reads, of at most 5 bases, and a only second reads, of up to 6. The merge
    // must therefore widen b to 6 cycles and renumber the second end to start at 7.
    b.merge(a);
    EXPECT_EQ(table(b), table(all));
    // Two read ends of 6 cycles each; the line for cycle 6 of the first end is all zeros.
    EXPECT_EQ(table(b).size(), 12u);
    EXPECT_EQ(b.getReadCount(), 4);
    b.reset();
    // Reset must also forget the longest length and that second reads were seen, or lines of zeros
    // would remain.
    EXPECT_TRUE(table(b).empty());
    EXPECT_EQ(b.getReadCount(), 0);
}

} // namespace
