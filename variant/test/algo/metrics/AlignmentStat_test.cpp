/*
 * Feeds hand-built alignment records to an alignment summary metric and compares its printed
 * columns, as text, with values worked out by hand. A typical test makes a builder, has it create
 * one or more metrics, passes records through handleRead with the reference text and its start,
 * and merges metrics where merging is under test. Only after the last read and merge is the metric
 * finalized and its title and row read, mostly through the columns helper. Parameterized suites
 * cover the chimera rules and the bad-cycle threshold; single tests cover adapters, base counts,
 * medians, merging and the category rows.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/AlignmentStat.h"
#include "metrics_fixture.h"

using metricstest::quals;
using metricstest::Reads;
using metricstest::table;
using metricstest::title;

namespace {

// Reference from position 100 on.
const std::string kRef = "ACGTACGTACGTACGTACGTACGTACGTAC";
constexpr uint32_t kRefStart = 100;

// Column name -> printed value of a metric's one line.
std::map<std::string, std::string> columns(AlignmentSummaryMetric& m)
{
    // Finalizing comes before the title and the row are read, so call this once per metric, after
    // its last handleRead or merge.
    m.finalize();
    std::map<std::string, std::string> out;
    std::istringstream names(title(m)), values(table(m).at(0));
    std::string name, value;
    // Names are read first, so when they run out the && leaves the next value unread for the check
    // below. A row with too few values leaves its last columns out of the map, and looking one up
    // then gives an empty string, which fails the comparison.
    while (std::getline(names, name, '\t') && std::getline(values, value, '\t'))
        out[name] = value;
    EXPECT_FALSE(std::getline(values, value, '\t')) << "more values than columns";
    return out;
}

// The cast is unchecked: it holds because this builder creates AlignmentSummaryMetric objects. The
// caller owns the result.
std::unique_ptr<AlignmentSummaryMetric> metricOf(const AlignmentSummaryMetricBuilder& b)
{
    return std::unique_ptr<AlignmentSummaryMetric>(static_cast<AlignmentSummaryMetric*>(b.create()));
}

// A pair read at 100 with a mapped mate, inward facing, insert size 200.
RecordFields pairRead()
{
    RecordFields f;
    // Paired, mate on the reverse strand, first of pair. The read's own reverse bit 0x10 is clear,
    // so the two reads face each other.
    f.flag = 0x1 | 0x20 | 0x40;
    f.cigar = "10M";
    f.seq = kRef.substr(0, 10);
    f.qual = quals(10, 30);
    f.mtid = 0;
    // A ten-base mate at 290 ends at 300, and 300 - 100 gives the insert size of 200.
    f.mpos = 290;
    f.isize = 200;
    return f;
}

struct ChimeraCase {
    const char* what;
    RecordFields read;
    std::string tags;
    // Expected denominator and numerator of PCT_CHIMERAS. One read is handled per case, so both
    // are 0 or 1.
    int candidates;
    int chimeras;
    // googletest finds this by argument-dependent lookup and prints the description instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ChimeraCase& c, std::ostream* os) { *os << c.what; }
};

// Works on its own copy, so cases cannot affect each other. The edit is a plain function pointer,
// so the lambdas passed in must not capture anything.
RecordFields with(RecordFields f, void (*edit)(RecordFields&))
{
    edit(f);
    return f;
}

class AlignmentStatChimeras : public testing::TestWithParam<ChimeraCase> {};

TEST_P(AlignmentStatChimeras, JudgesTheRead)
{
    const ChimeraCase& c = GetParam();
    AlignmentSummaryMetricBuilder builder({});
    auto metric = metricOf(builder);
    Reads reads;
    metric->handleRead(*reads.add(c.read, c.tags), kRef, kRefStart);
    auto col = columns(*metric);
    // Without candidates the column is expected to print zero; the test avoids 0 / 0, which would
    // give nan.
    const double pct = c.candidates ? static_cast<double>(c.chimeras) / c.candidates : 0;
    char want[32];
    // The columns are compared as text, so the expected ratio needs the same six decimals: 1
    // becomes 1.000000.
    std::snprintf(want, sizeof want, "%lf", pct);
    EXPECT_EQ(col["PCT_CHIMERAS"], want);
    // The read counts as aligned even where it is no chimera candidate, so the candidate filter
    // must not touch this count.
    EXPECT_EQ(col["PF_READS_ALIGNED"], "1");
}

// Boundary cases come in pairs. Insert size 100000 passes and 100001 does not, with either sign. A
// 10M read at 100 covers 100 to 109, so a mate at 109 still starts inside it and a mate at 110
// does not. The cases without a candidate carry a foreign mate contig or an SA tag, which would
// print 1.000000 if the read were let in. Test names use the index because the descriptions
// contain characters googletest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Pairs, AlignmentStatChimeras,
    testing::Values(
        ChimeraCase{"an inward pair", pairRead(), "", 1, 0},
        ChimeraCase{"insert size 100000 is not chimeric",
                    with(pairRead(), [](RecordFields& f) { f.isize = 100000; }), "", 1, 0},
        ChimeraCase{"insert size 100001 is",
                    with(pairRead(), [](RecordFields& f) { f.isize = 100001; }), "", 1, 1},
        ChimeraCase{"insert size -100001 is",
                    with(pairRead(), [](RecordFields& f) { f.isize = -100001; }), "", 1, 1},
        ChimeraCase{"mate on another contig",
                    with(pairRead(), [](RecordFields& f) { f.mtid = 1; }), "", 1, 1},
        ChimeraCase{"same orientation",
                    with(pairRead(), [](RecordFields& f) { f.flag &= ~0x20; }), "", 1, 1},
        ChimeraCase{"a supplementary-alignment tag", pairRead(), "SA:Z:c1,500,+,10M,60,0;", 1, 1},
        ChimeraCase{"outward: forward read with negative insert size",
                    with(pairRead(), [](RecordFields& f) { f.isize = -200; }), "", 1, 1},
        ChimeraCase{"inward: reverse read whose mate starts before its end",
                    with(pairRead(), [](RecordFields& f) { f.flag = 0x1 | 0x10 | 0x80; f.mpos = 109; f.isize = -50; }),
                    "", 1, 0},
        ChimeraCase{"outward: reverse read whose mate starts at its end",
                    with(pairRead(), [](RecordFields& f) { f.flag = 0x1 | 0x10 | 0x80; f.mpos = 110; f.isize = -50; }),
                    "", 1, 1},
        ChimeraCase{"no MQ tag: a candidate even with mapping quality 0",
                    with(pairRead(), [](RecordFields& f) { f.mapq = 0; f.isize = 0; }), "", 1, 1},
        ChimeraCase{"MQ below 20: no candidate",
                    with(pairRead(), [](RecordFields& f) { f.mtid = 1; }), "MQ:i:19", 0, 0},
        ChimeraCase{"MQ 20 with mapping quality 20: a candidate",
                    with(pairRead(), [](RecordFields& f) { f.mapq = 20; f.mtid = 1; }), "MQ:i:20", 1, 1},
        ChimeraCase{"unpaired with a split alignment",
                    with(pairRead(), [](RecordFields& f) { f.flag = 0; }), "SA:Z:c1,5,+,10M,60,0;", 1, 1},
        ChimeraCase{"unpaired below mapping quality 20: no candidate",
                    with(pairRead(), [](RecordFields& f) { f.flag = 0; f.mapq = 19; }),
                    "SA:Z:c1,5,+,10M,60,0;", 0, 0},
        ChimeraCase{"mate unmapped: judged as unpaired",
                    with(pairRead(), [](RecordFields& f) { f.flag |= 0x8; f.mtid = 1; }), "", 1, 0}),
    [](const testing::TestParamInfo<ChimeraCase>& info) { return "case" + std::to_string(info.index); });

// Works on the builder's k-mer list directly, without creating a metric. The second adapter, ACGT,
// is shorter than the 16-base window.
TEST(AlignmentStatAdapters, MatchesWithinOneSubstitution)
{
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    AlignmentSummaryMetricBuilder builder({adapter, "ACGT"});
    const auto& kmers = builder.adapterKmers();
    const std::string window = adapter.substr(5, 16);
    // The window GGAAGAGCTCGTATGC becomes GCATACGAGCTCTTCC once reversed and complemented, so a
    // match shows that the k-mers cover both strands.
    std::string rc(window.rbegin(), window.rend());
    for (char& c : rc)
        c = c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : 'C';
    std::string oneOff = rc;
    // Index 7 changes from A to C, giving GCATACGCGCTCTTCC, one substitution away from a k-mer.
    oneOff[7] = oneOff[7] == 'A' ? 'C' : 'A';
    std::string twoOff = oneOff;
    // Index 0 changes from G to A on top of the first change, which makes two substitutions and
    // must not match.
    twoOff[0] = twoOff[0] == 'A' ? 'C' : 'A';
    // Bases after the first 16 do not spoil a match, while 15 bases are too few even though they
    // agree exactly.
    const struct {
        std::string bases;
        bool match;
    } cases[] = {
        {window + "TTTT", true},
        {rc, true},
        {oneOff + "GG", true},
        {twoOff, false},
        {window.substr(0, 15), false},
        {"ACGTACGTACGTACGTACGT", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AlignmentSummaryMetric::matchesAdapter(c.bases.data(),
                                                         static_cast<int32_t>(c.bases.size()), kmers),
                  c.match)
            << c.bases;
    // Windows with two Ns are left out, those with one kept.
    AlignmentSummaryMetricBuilder ns({"AAAAAAAAAAAAAANN", "AAAAAAAAAAAAAAAN"});
    // Each input is exactly one window long. The kept one appears with its reverse complement,
    // where N stays N; comparing vectors also fixes their order.
    EXPECT_EQ(ns.adapterKmers(), (std::vector<std::string>{"AAAAAAAAAAAAAAAN", "NTTTTTTTTTTTTTTT"}));
}

// Flag 0x204 is an unmapped read that failed quality checks. It counts in TOTAL_READS but not in
// PF_READS, so PCT_ADAPTER is 1 / 2: one adapter read out of two passing ones. With no adapters
// given, the same reads yield zero.
TEST(AlignmentStatAdapters, CountsPassingUnmappedReadsOnly)
{
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    Reads reads;
    for (const bool empty : {false, true}) {
        AlignmentSummaryMetricBuilder builder(empty ? std::vector<std::string>{}
                                                    : std::vector<std::string>{adapter});
        auto m = metricOf(builder);
        m->handleRead(*reads.add(0x4, adapter.substr(0, 20), quals(20, 30)), "", 0);
        m->handleRead(*reads.add(0x204, adapter.substr(0, 20), quals(20, 30)), "", 0);
        m->handleRead(*reads.add(0x4, "ACGTACGTACGTACGTACGT", quals(20, 30)), "", 0);
        auto col = columns(*m);
        EXPECT_EQ(col["PCT_ADAPTER"], empty ? "0.000000" : "0.500000");
        EXPECT_EQ(col["TOTAL_READS"], "3");
        EXPECT_EQ(col["PF_READS"], "2");
        EXPECT_EQ(col["PF_READS_ALIGNED"], "0");
    }
}

TEST(AlignmentStatBases, MismatchesErrorsIndelsAndMedian)
{
    AlignmentSummaryMetricBuilder builder({});
    auto m = metricOf(builder);
    Reads reads;
    // Places a read at the first base of kRef with one quality for all its bases, and hands it to
    // the metric at once.
    auto add = [&](const std::string& seq, const std::string& cigar, uint8_t mapq, int q,
                   uint16_t flag = 0, const std::string& tags = "") {
        RecordFields f;
        f.flag = flag;
        f.pos = kRefStart;
        f.mapq = mapq;
        f.cigar = cigar;
        f.seq = seq;
        f.qual = quals(seq.size(), q);
        m->handleRead(*reads.add(f, tags), kRef, kRefStart);
    };
    add("ACGTACGTAC", "10M", 60, 30);                // no mismatch
    add("ACGTACGTAC", "10M", 60, 10, 0, "XN:i:1");   // no mismatch, low base quality
    add("ACTTACGTAC", "10M", 60, 30);                // one mismatch
    add("TCTTACGTTC", "10M", 60, 30, 0x10);          // three
    add("ACGTACGTAC", "10M", 5, 30);                 // low mapping quality: median counts it as 0
    add("ACGAAAAA", "3M2I3M", 60, 30);               // an insertion, then AAA against TAC
    auto col = columns(*m);
    EXPECT_EQ(col["TOTAL_READS"], "6");
    EXPECT_EQ(col["PF_NOISE_READS"], "1");
    EXPECT_EQ(col["PF_HQ_ALIGNED_READS"], "5");
    // Five reads give 10 aligned bases each and 3M2I3M gives 6, since inserted bases are not
    // aligned: 56. Dropping the read with mapping quality 5 leaves 46, and dropping the ten bases
    // of quality 10 leaves 36.
    EXPECT_EQ(col["PF_ALIGNED_BASES"], "56");
    EXPECT_EQ(col["PF_HQ_ALIGNED_BASES"], "46");
    EXPECT_EQ(col["PF_HQ_ALIGNED_Q20_BASES"], "36");
    // Per read: 0, 0, 1, 3, low mapping quality 0, 2 (AAA against TAC).
    EXPECT_EQ(col["PF_HQ_MEDIAN_MISMATCHES"], "0.500000");
    // The mismatches are 0 + 0 + 1 + 3 + 0 + 2 = 6.
    EXPECT_EQ(col["PF_MISMATCH_RATE"], "0.107143"); // 6 / 56
    EXPECT_EQ(col["PF_HQ_ERROR_RATE"], "0.130435"); // 6 / 46
    // The two-base insertion counts as one event, not as two bases.
    EXPECT_EQ(col["PF_INDEL_RATE"], "0.017857");    // 1 / 56
    // Five of the six reads are on the forward strand: 5 / 6.
    EXPECT_EQ(col["STRAND_BALANCE"], "0.833333");
    // Read length includes the inserted bases: (5 * 10 + 8) / 6.
    EXPECT_EQ(col["MEAN_READ_LENGTH"], "9.666667");
}

TEST(AlignmentStatBases, MedianOfMismatchCounts)
{
    AlignmentSummaryMetricBuilder builder({});
    auto m = metricOf(builder);
    Reads reads;
    // Against ACGT these have 0, 0, 1 and 3 mismatches. With an even number of reads the median is
    // the mean of the middle two, (0 + 1) / 2.
    for (const char* seq : {"ACGT", "ACGT", "ACGA", "TTGA"}) {
        RecordFields f;
        f.pos = kRefStart;
        f.cigar = "4M";
        f.seq = seq;
        f.qual = quals(4, 30);
        m->handleRead(*reads.add(f), kRef, kRefStart);
    }
    EXPECT_EQ(columns(*m)["PF_HQ_MEDIAN_MISMATCHES"], "0.500000");
}

struct CycleCase {
    const char* what;
    int bad; // reads of 5 with a bad base at cycle 1
    std::string badCycles;
    friend void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.what; }
};

class AlignmentStatBadCycles : public testing::TestWithParam<CycleCase> {};

TEST_P(AlignmentStatBadCycles, NeedEightyPercentOfReads)
{
    AlignmentSummaryMetricBuilder builder({});
    auto m = metricOf(builder);
    Reads reads;
    for (int i = 0; i < 5; ++i) {
        RecordFields f;
        f.pos = kRefStart;
        f.cigar = "4M";
        // Bad bases at cycle 1 of every kind: a mismatch, a no-call aligned
        // to the reference, a reverse read's last base, a QC-failed read's
        // no-call.
        const bool bad = i < GetParam().bad;
        // Read 4 wraps round to kind 0. With four bad reads each kind appears once, so if any kind
        // were ignored the count would fall to three of five, below the threshold.
        const int kind = i % 4;
        f.flag = kind == 2 ? 0x10 : kind == 3 ? 0x200 : 0;
        // A reverse read is stored in reference direction, so its last stored base is the first
        // one sequenced. That is why ACGA puts the mismatch at cycle 1.
        f.seq = !bad ? "ACGT" : kind == 0 ? "TCGT" : kind == 1 ? "NCGT" : kind == 2 ? "ACGA" : "NCGT";
        f.qual = quals(4, 30);
        m->handleRead(*reads.add(f), kRef, kRefStart);
    }
    EXPECT_EQ(columns(*m)["BAD_CYCLES"], GetParam().badCycles);
}

INSTANTIATE_TEST_SUITE_P(Threshold, AlignmentStatBadCycles,
                         testing::Values(CycleCase{"three of five", 3, "0"},
                                         CycleCase{"four of five: exactly 0.8", 4, "1"},
                                         CycleCase{"all", 5, "1"}));

// Counts of reads of different lengths add up cycle by cycle, whichever
// side of the merge holds the longer reads.
TEST(AlignmentStatMerge, BadCyclesOfReadsOfAnyLength)
{
    AlignmentSummaryMetricBuilder builder({});
    // Both directions matter: a merge that stopped at the length held by the receiving metric
    // would lose cycles 3 and 4 when that side has only the two-base read.
    for (const bool longFirst : {true, false}) {
        auto a = metricOf(builder), b = metricOf(builder);
        Reads reads;
        // Unmapped reads: their no-calls are bad bases, at every cycle in
        // four reads of five.
        (longFirst ? b : a)->handleRead(*reads.add(0x4, "AC", quals(2, 30)), "", 0);
        for (int i = 0; i < 4; ++i)
            (longFirst ? a : b)->handleRead(*reads.add(0x4, "NNNN", quals(4, 30)), "", 0);
        // Merging must come before columns, which finalizes the metric.
        a->merge(*b);
        EXPECT_EQ(columns(*a)["BAD_CYCLES"], "4") << longFirst;
    }
}

TEST(AlignmentStatBases, SecondaryAndSupplementaryChangeNothing)
{
    AlignmentSummaryMetricBuilder builder({});
    auto m = metricOf(builder);
    Reads reads;
    // Secondary, supplementary, and secondary plus unmapped. Each flag replaces those of the pair,
    // and the SA tag would otherwise make the read look split.
    for (uint16_t flag : {0x100, 0x800, 0x104}) {
        RecordFields f = pairRead();
        f.flag = flag;
        m->handleRead(*reads.add(f, "SA:Z:x"), kRef, kRefStart);
    }
    auto col = columns(*m);
    // Counts print as 0 and ratios as 0.000000, so this also shows that ratios with an empty
    // denominator do not print nan.
    for (const auto& [name, value] : col)
        EXPECT_TRUE(value == "0" || value == "0.000000") << name << " " << value;
}

TEST(AlignmentStatCategories, TitleAndCategoryOrder)
{
    MultiCategroyAlignmentSummaryMetricBuilder builder({});
    std::unique_ptr<ReadMetrics> m(builder.create());
    std::unique_ptr<ReadMetrics> other(builder.create());
    Reads reads;
    m->handleRead(*reads.add(0x4, "ACGT", quals(4, 30)), "", 0);
    // 0x4d and 0x8d are the first and second read of a pair with both ends unmapped. They reach m
    // only through the merge, so the pair categories must be carried over although m has seen just
    // an unpaired read.
    other->handleRead(*reads.add(0x4d, "ACGT", quals(4, 30)), "", 0);
    other->handleRead(*reads.add(0x8d, "ACGTA", quals(5, 30)), "", 0);
    m->merge(*other);
    m->finalize();
    std::vector<std::string> titles;
    m->getTitles(titles);
    ASSERT_EQ(titles.size(), 1u);
    // rfind with position 0 is a prefix test; the last 39 characters checked next are the three
    // final column names with their two tabs.
    EXPECT_EQ(titles[0].rfind("CATEGORY\tTOTAL_READS\tPF_READS\tPCT_PF_READS\t", 0), 0u);
    EXPECT_EQ(titles[0].substr(titles[0].size() - 39), "STRAND_BALANCE\tPCT_CHIMERAS\tPCT_ADAPTER");
    std::vector<std::vector<std::string>> out;
    m->getTextOutputs(out);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 4u);
    // PAIR sums both ends, so the rows add up to 5 while the read count below stays at 3.
    const char* names[] = {"FIRST_OF_PAIR\t1\t", "SECOND_OF_PAIR\t1\t", "PAIR\t2\t", "UNPAIRED\t1\t"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(out[0][i].rfind(names[i], 0), 0u) << out[0][i];
    EXPECT_EQ(m->getReadCount(), 3);
}

} // namespace
