/*
 * Checks segment tables, gain and loss calls, and the splitting of probe values into segments. The
 * first tests put hand-made segments into a Segments object, then write, read, merge or call them.
 * The later ones build noisy step signals, run prepare and then segment, and compare the split
 * positions; brute force and Boost serve as independent references for the statistics. The random
 * generator and the debug level are shared by the whole process, so the generator is reseeded
 * before a segmentation and the level is reset after use. The last tests demand identical results
 * with and without a thread pool.
 */
#include "algo/cnv/Segments.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/hypergeometric.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/ArcStatistics.h"
#include "algo/cnv/ChangePoints.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/ReadCountTable.h"
#include "algo/cnv/StoppingBoundaries.h"
#include "base/Exception.h"
#include "base/MTRandom.h"
#include "base/coop.h"
#include "driver/run_process.h"
#include "test_util.h"

namespace {

using testutil::readFile;

// Five targets on chr1 and three on chr2, 100 bp apart.
std::vector<Target> tableTargets()
{
    // Probe indices run on across contigs: chr1 holds 0 to 4 and chr2 holds 5 to 7. Starts count
    // from 0, so chr1 covers 1000 to 1450 and chr2 covers 200 to 450.
    std::vector<Target> t;
    for (int i = 0; i < 5; ++i)
        t.push_back({"chr1", uint32_t(1000 + 100 * i), uint32_t(1050 + 100 * i), "a" + std::to_string(i)});
    for (int i = 0; i < 3; ++i)
        t.push_back({"chr2", uint32_t(200 + 100 * i), uint32_t(250 + 100 * i), "b" + std::to_string(i)});
    return t;
}

// Appends a segment over the half-open probe range [a, b). These are indices into the whole probe
// list, not base positions, so the first chr2 probe is 5. The mean is a linear ratio, with 1 for
// no change.
void addSegment(Segments& s, const char* contig, int32_t a, int32_t b, double mean, int32_t call)
{
    auto seg = std::make_unique<Segment>(contig, a, b, &s);
    seg->mean = mean;
    seg->call = call;
    s.segments().push_back(std::move(seg));
}

class SegmentTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testutil::scratchDir("segtable");
        targets_ = tableTargets();
        // One value per target and no two alike, so the values of a segment show which probes it
        // covers.
        values_ = {0.1, 0.2, 0.3, 0.4, 0.5, 1.1, 1.2, 1.3};
    }

    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::unique_ptr<Segments> read(const std::string& path, const std::string& sample = "S1")
    {
        return Segments::readSegments(sample, path, probesOf(targets_), values_.data());
    }

    std::string dir_;
    std::vector<Target> targets_;
    std::vector<double> values_;
};

} // namespace

TEST_F(SegmentTableTest, WritesContigsInTheGivenOrder)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 2, 1.5, 1);
    addSegment(s, "chr1", 2, 5, 0.987654321, 0);
    addSegment(s, "chr2", 5, 8, 0.5, -1);
    const std::string path = dir_ + "/calls.tsv";
    // The order lists chrX, which has no segments and adds no rows, and puts chr2 first although
    // its segment was added last.
    s.writeSegments(path, "S1", {"chr2", "chrX", "chr1"});
    // Starts are written counting from 1: probes [5, 8) begin at 200 and print as 201, and end at
    // 450, the end of probe 7. Means get six decimals, and the calls 1, 0 and -1 become +, 0 and
    // -.
    EXPECT_EQ(readFile(path), "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                              "S1\tchr2\t201\t450\t3\t0.500000\t-\n"
                              "S1\tchr1\t1001\t1150\t2\t1.500000\t+\n"
                              "S1\tchr1\t1201\t1450\t3\t0.987654\t0\n");
    // A contig left out of the order is not written.
    s.writeSegments(path, "S1", {"chr1"});
    // The second write must replace the file, or the chr2 row of the first would still be there.
    EXPECT_EQ(readFile(path).find("chr2"), std::string::npos);
    EXPECT_THROW(s.writeSegments(dir_ + "/no/such/dir/x.tsv", "S1", {"chr1"}), RuntimeError);
}

TEST_F(SegmentTableTest, RoundTrip)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 1, 1.123456789, 1);
    addSegment(s, "chr1", 1, 5, 0.75, -1);
    addSegment(s, "chr2", 5, 8, 1.0, 0);
    const std::string path = dir_ + "/calls.tsv";
    s.writeSegments(path, "S1", {"chr1", "chr2"});

    auto back = read(path);
    ASSERT_EQ(back->segments().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const Segment& a = *s.segments()[i];
        const Segment& b = *back->segments()[i];
        EXPECT_EQ(b.contig, a.contig);
        EXPECT_EQ(b.start, a.start);
        EXPECT_EQ(b.end, a.end);
        EXPECT_EQ(b.numProbes, a.numProbes);
        EXPECT_EQ(b.call, a.call);
        // A mean loses digits twice, first to six printed decimals and then to float in the
        // reader. The expected value takes the same two steps, so it can be compared exactly.
        char printed[32];
        snprintf(printed, sizeof printed, "%f", a.mean);
        EXPECT_EQ(b.mean, double(float(std::stod(printed))));
        // The table has no column for probe values, so the reader has to take them from the array
        // it was given.
        EXPECT_EQ(b.values, std::vector<double>(values_.begin() + a.start, values_.begin() + a.end));
    }
    EXPECT_EQ(back->segments()[0]->mean, double(1.123457f));
}

TEST_F(SegmentTableTest, ReaderSkipsHeadersAndRefusesBadTables)
{
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string good1 = "S1\tchr1\t1001\t1450\t5\t1.0\t0\n";
    const std::string good2 = "S1\tchr2\t201\t450\t3\t1.0\t0\n";
    const std::string illFormed = "CNV result file  is ill-formed.";
    const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";
    // The two good lines cover the 8 targets, 5 on chr1 and 3 on chr2. Num_Probes decides where a
    // segment lies in the probe list: a count of 4 on chr2 would reach 9 of 8 and is ill-formed,
    // whereas a contig, start or end that differs from the targets at that place is a mismatch.
    struct Case {
        const char* what;
        std::string text;
        std::string sample;
        std::string error; // empty: read, with segments
        size_t segments;
    } cases[] = {
        {"header and comments", "# c\n" + header + good1 + good2, "S1", "", 2},
        {"a long line is one line", "#" + std::string(5000, 'x') + "\n" + good1 + good2, "S1", "", 2},
        {"sample named Sample... reads as header", "Sample9\tchr1\t1001\t1450\t5\t1.0\t0\n" + good1 + good2, "S1", "",
         2},
        {"blank line", good1 + "\n" + good2, "S1", illFormed, 0},
        {"six fields", "S1\tchr1\t1001\t1450\t5\t1.0\n", "S1", illFormed, 0},
        {"eight fields", "S1\tchr1\t1001\t1450\t5\t1.0\t0\tx\n", "S1", illFormed, 0},
        {"other sample", good1, "S2", "Sample name of the CNV result file does not match.", 0},
        {"wrong contig", "S1\tchr2\t1001\t1450\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"wrong start", "S1\tchr1\t1000\t1450\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"wrong end", "S1\tchr1\t1001\t1451\t5\t1.0\t0\n", "S1", mismatch, 0},
        {"start read as decimal", "S1\tchr1\t01001\t1450\t5\t1.0\t0\n" + good2, "S1", "", 2},
        {"hexadecimal start", "S1\tchr1\t0x3e9\t1450\t5\t1.0\t0\n", "S1", illFormed, 0},
        {"probes past the list", good1 + "S1\tchr2\t201\t450\t4\t1.0\t0\n", "S1", illFormed, 0},
        {"zero probes", "S1\tchr1\t1001\t1450\t0\t1.0\t0\n", "S1", illFormed, 0},
        {"mean not a number", "S1\tchr1\t1001\t1450\t5\tabc\t0\n", "S1", illFormed, 0},
        {"last line missing", header + good1, "S1", "covers 5 of 8 targets", 0},
        {"no segment at all", header, "S1", "covers 0 of 8 targets", 0},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since the cases share the same checks.
        SCOPED_TRACE(c.what);
        const std::string path = write("t.tsv", c.text);
        if (c.error.empty()) {
            auto s = read(path, c.sample);
            EXPECT_EQ(s->segments().size(), c.segments);
            continue;
        }
        try {
            read(path, c.sample);
            ADD_FAILURE() << "read";
        } catch (const RuntimeError& e) {
            // The coverage message includes the path and is therefore searched for; rfind at
            // position 0 tests for a prefix. The other messages must match in full.
            if (c.error.rfind("covers", 0) == 0)
                EXPECT_NE(std::string(e.what()).find(path + " " + c.error), std::string::npos) << e.what();
            else
                EXPECT_EQ(e.what(), c.error);
        }
    }
    // A missing input file is reported as InvalidArgument, unlike a path that cannot be written,
    // which gives RuntimeError.
    EXPECT_THROW(read(dir_ + "/missing.tsv"), InvalidArgument);
}

TEST_F(SegmentTableTest, ReaderTakesCallsAndFloatMeans)
{
    // The call column takes + as 1 and - as -1; the x of the last line ends up as 0.
    auto s = read(write("t.tsv", "S1\tchr1\t1001\t1150\t2\t1.3\t+\n"
                                 "S1\tchr1\t1201\t1450\t3\t0.3\t-\n"
                                 "S1\tchr2\t201\t450\t3\t1.0\tx\n"));
    ASSERT_EQ(s->segments().size(), 3u);
    EXPECT_EQ(s->segments()[0]->call, 1);
    EXPECT_EQ(s->segments()[1]->call, -1);
    EXPECT_EQ(s->segments()[2]->call, 0);
    // 1.3 has no exact float, so the widened float differs from the double 1.3 and a plain 1.3
    // would not match here.
    EXPECT_EQ(s->segments()[0]->mean, double(1.3f));
    // The start index follows from the 2 probes of the line before, which puts this segment at [2,
    // 5).
    EXPECT_EQ(s->segments()[1]->start, 2);
    EXPECT_EQ(s->segments()[1]->end, 5);
}

TEST_F(SegmentTableTest, MergeNeutralJoinsRunsOfOneContig)
{
    Segments s(probesOf(targets_), values_.data());
    addSegment(s, "chr1", 0, 1, 1.0, 0);
    addSegment(s, "chr1", 1, 2, 1.1, 0);
    addSegment(s, "chr1", 2, 4, 0.9, 0);
    addSegment(s, "chr1", 4, 5, 2.0, 1);
    addSegment(s, "chr2", 5, 6, 1.0, 0);
    addSegment(s, "chr2", 6, 7, 0.4, -1);
    addSegment(s, "chr2", 7, 8, 1.0, 0);
    // The neutral segments [0, 1), [1, 2) and [2, 4) become [0, 4), and the gain at [4, 5) ends
    // the run. On chr2 the loss at [6, 7) keeps its two neutral neighbours apart, so 7 segments
    // become 5.
    mergeNeutralSegments(s);
    const auto& list = s.segments();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]->start, 0);
    EXPECT_EQ(list[0]->end, 4);
    EXPECT_EQ(list[0]->numProbes, 4);
    EXPECT_EQ(list[0]->mean, 1.0); // kept, not recomputed
    EXPECT_EQ(list[0]->values, std::vector<double>(values_.begin(), values_.begin() + 4));
    EXPECT_EQ(list[1]->start, 4);
    EXPECT_EQ(list[2]->contig, "chr2"); // neutral on another contig stays apart
    EXPECT_EQ(list[2]->start, 5);

    Segments one(probesOf(targets_), values_.data());
    addSegment(one, "chr1", 0, 5, 1.0, 0);
    // A single segment has no neighbour to join and must come through unchanged.
    one.mergeNeutral();
    EXPECT_EQ(one.segments().size(), 1u);
}

TEST_F(SegmentTableTest, CallsAgainstTheNeutralSpread)
{
    // Neutral segments hold values spread +-0.1 around 0 and one far outlier,
    // left out of the spread; the threshold is that spread.
    std::vector<Target> targets;
    std::vector<double> values;
    for (int i = 0; i < 40; ++i) {
        targets.push_back({"chr1", uint32_t(100 * i), uint32_t(100 * i + 50), ""});
        values.push_back(i < 30 ? (i % 2 ? 0.1 : -0.1) : 0.0);
    }
    values[29] = 5.0;
    values[36] = -0.4; // a deep loss's values would widen the spread
    values[37] = 0.4;
    Segments s(probesOf(targets), values.data());
    addSegment(s, "chr1", 0, 30, 1.0, 0);
    // Means are linear while the probe values are log2, hence exp2: a log2 shift of 0.05 is a
    // ratio of about 1.035.
    addSegment(s, "chr1", 30, 32, std::exp2(0.05), 0);
    addSegment(s, "chr1", 32, 34, std::exp2(0.5), 0);
    addSegment(s, "chr1", 34, 36, std::exp2(-0.5), 0);
    addSegment(s, "chr1", 36, 38, std::exp2(-3.0), 0); // deep loss: not neutral
    addSegment(s, "chr1", 38, 40, std::exp2(0.12), 0);
    s.callSegments(0.1, 2.0);
    std::vector<int32_t> calls;
    for (const auto& seg : s.segments())
        calls.push_back(seg->call);
    // In log2 the means are 0, 0.05, 0.5, -0.5, -3 and 0.12. The expected calls need a threshold
    // between 0.05 and 0.12, which a spread near 0.1 gives and one widened by the 5.0 would not.
    // The deep loss is kept out of the spread but still called.
    EXPECT_EQ(calls, (std::vector<int32_t>{0, 0, 1, -1, -1, 1}));

    // No neutral segment: the threshold comes from all values (spread 0.1).
    std::vector<double> alternating(40);
    for (size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? 0.1 : -0.1;
    Segments none(probesOf(targets), alternating.data());
    addSegment(none, "chr1", 0, 20, std::exp2(0.5), 0);
    addSegment(none, "chr1", 20, 40, std::exp2(-0.05), 0);
    // With 0.01 as the first argument neither mean, about 1.414 or 0.966, counts as neutral.
    // Against a threshold near 0.1 the log2 shift 0.5 is a gain and -0.05 is no call.
    none.callSegments(0.01, 2.0);
    EXPECT_EQ(none.segments()[0]->call, 1);
    EXPECT_EQ(none.segments()[1]->call, 0);
}

// ---------------------------------------------------------------- segmentation

namespace {

// Probes of 50 bp every 100 bp, counts per contig in order.
std::vector<Target> contigTargets(const std::vector<std::pair<std::string, int>>& contigs)
{
    // Coordinates restart at 0 on each contig while list positions run on. Contigs may be repeated
    // in the argument, which gives a list with scattered runs.
    std::vector<Target> t;
    for (const auto& [name, count] : contigs)
        for (int i = 0; i < count; ++i)
            t.push_back({name, uint32_t(100 * i), uint32_t(100 * i + 50), ""});
    return t;
}

// Levels per run of probes plus Gaussian noise of sd 0.1, fixed seed.
std::vector<double> stepValues(const std::vector<std::pair<int, double>>& runs, unsigned seed)
{
    // A generator of its own, so making the input does not move the one the segmentation draws
    // from. The standard does not fix how normal_distribution computes its numbers, so another
    // library may give different noise for the same seed.
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0, 0.1);
    std::vector<double> v;
    for (const auto& [count, level] : runs)
        for (int i = 0; i < count; ++i)
            v.push_back(level + noise(gen));
    return v;
}

// A segment reduced to its contig and half-open probe range, so whole results can be compared with
// == against a literal list.
struct Range {
    std::string contig;
    int32_t start, end;
    bool operator==(const Range&) const = default;
};

// GoogleTest finds this overload through the argument's namespace and prints readable ranges
// instead of raw bytes when a comparison fails.
void PrintTo(const Range& r, std::ostream* os)
{
    *os << r.contig << ":" << r.start << "-" << r.end;
}

std::vector<Range> ranges(const Segments& s)
{
    std::vector<Range> out;
    for (const auto& seg : s.segments())
        out.push_back({seg->contig, seg->start, seg->end});
    return out;
}

std::vector<Range> segmentValues(const std::vector<Target>& targets, const std::vector<double>& values,
                                 const std::string& undo = "", double undoSD = 3)
{
    // As in a fresh process: the generator's position carries over between
    // segmentations of one process.
    segmentationRandom() = MTRandom(25);
    Segments s(probesOf(targets), values.data());
    // The second argument is the number of permutations, the ninth the residual growth that prune
    // tolerates, and the last the number of sds for sdundo.
    s.setParameters(2, 10000, 25, 200, undo, 0.01, 0.05, 0.025, 0.05, undoSD);
    // Smooths outliers but takes no log2, as the step values already stand for log2 ratios and may
    // be negative. It has to run before segment, which works on the prepared values.
    s.prepare(true, false);
    s.segment();
    return ranges(s);
}

// A segment over values, centred as the search leaves it.
Segment centred(Segments& parent, const std::vector<double>& values)
{
    // The arc statistics expect values with the mean removed and tss as the sum of their squares,
    // so both are set up here. The segment keeps referring to parent, which must outlive it.
    Segment seg("chr1", 0, int32_t(values.size()), &parent, values);
    double mean = 0;
    for (double v : values)
        mean += v;
    mean /= double(values.size());
    seg.tss = 0;
    for (double& v : seg.values) {
        v -= mean;
        seg.tss += v * v;
    }
    return seg;
}

// Largest bss over the arcs whose length (or whose complement's length,
// when complement is set) lies in [lo, hi].
double bruteForceBss(const std::vector<double>& x, int32_t lo, int32_t hi, bool complement)
{
    // The arc (i, j] has the sum s[j] - s[i], and its bss is n times the square of that sum over
    // len times (n - len). For {1, 1, -1, -1} the partial sums are 1, 2, 1, 0; the arc (1, 3] has
    // sum -2 and length 2, so bss is 4 * 4 / (2 * 2) = 4, the whole tss.
    const auto n = int32_t(x.size());
    std::vector<double> s(x.size());
    double acc = 0;
    for (size_t i = 0; i < x.size(); ++i)
        s[i] = acc += x[i];
    double best = 0;
    // As i starts at 0, no arc contains the first value. Nothing is lost for centred input: the
    // total is 0, so an arc and its complement have the same bss.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const int32_t len = j - i;
            if ((len >= lo && len <= hi) || (complement && n - len >= lo && n - len <= hi))
                best = std::max(best, double(n) * (s[j] - s[i]) * (s[j] - s[i]) / (double(len) * (n - len)));
        }
    return best;
}

// Divides bss by the residual mean square with n - 2 degrees of freedom. If almost no residual is
// left, it is taken as 1 to avoid dividing by about zero. For n = 4 and bss = 4, a tss of 6 gives
// 4 / (2 / 2) = 4 and a tss of 4 gives 2 * 4 = 8.
double normalisedBss(double bss, double tss, int32_t n)
{
    return tss <= bss + 0.0001 ? (n - 2) * bss : bss / ((tss - bss) / (n - 2));
}

} // namespace

TEST(StoppingBoundaries, DefaultTableAndRows)
{
    const auto& table = stoppingBoundaries(10000, 0.01, 0.05);
    // 1 % of 10000 permutations is 100, and one more makes 101 rows. Row r has r entries, so the
    // table is a packed triangle of 5151 numbers.
    ASSERT_EQ(table.size(), 101u * 102u / 2u);
    // The single entry of row 1 is 95 % of the permutations.
    EXPECT_EQ(table[0], 9500);
    for (int32_t r = 2; r <= 101; ++r) {
        // Rows 1 to r - 1 take r * (r - 1) / 2 entries, so row 2 begins at index 1 and row 3 at
        // index 3.
        const int32_t* row = table.data() + r * (r - 1) / 2;
        EXPECT_GE(row[0], 2) << "row " << r;
        for (int32_t t = 0; t < r; ++t) {
            EXPECT_LE(row[t], 10000);
            if (t > 0) {
                // Entries in a row rise by at least 2 until they reach the permutation count,
                // where they may repeat.
                EXPECT_TRUE(row[t] > row[t - 1] + 1 || row[t] == 10000) << "row " << r << " entry " << t;
            }
        }
    }
    // Each parameter set keeps its own table.
    EXPECT_EQ(&stoppingBoundaries(10000, 0.01, 0.05), &table);
    const auto& small = stoppingBoundaries(50, 0.01, 0.05);
    // 1 % of 50 is less than one, which leaves just row 1; 95 % of 50 is 47.5 and comes out as 48.
    EXPECT_EQ(small, std::vector<int32_t>{48});
    const auto& wider = stoppingBoundaries(1000, 0.02, 0.05);
    EXPECT_EQ(wider.size(), 21u * 22u / 2u);
    EXPECT_EQ(wider[0], 950);
    // The reference taken at the top must still be valid after other tables were built, so storing
    // a new one must not move or overwrite the first.
    EXPECT_EQ(table.size(), 5151u);
    // Rows longer than nperm cannot be built.
    EXPECT_THROW(stoppingBoundaries(100, 1.5, 0.05), InvalidArgument);
}

TEST(StoppingBoundaries, HypergeometricAgreesWithBoost)
{
    struct Case {
        int32_t t, k, drawn, n;
    } cases[] = {{0, 2, 5000, 10000}, {3, 10, 700, 10000}, {50, 101, 9000, 10000}, {99, 101, 9950, 10000},
                 {0, 101, 9899, 10000}, {5, 21, 300, 1000},  {1, 2, 2, 50}};
    for (const auto& c : cases) {
        // Boost takes the marked items, then the sample size, then the total, so k of n are marked
        // and drawn are taken.
        const boost::math::hypergeometric_distribution<double> dist{unsigned(c.k), unsigned(c.drawn), unsigned(c.n)};
        const double want = boost::math::cdf(dist, unsigned(c.t));
        // The relative part scales with the expected value, and the small absolute part keeps tiny
        // probabilities from demanding more digits than a double sum can give.
        EXPECT_NEAR(hypergeometricCdf(c.t, c.k, c.drawn, c.n), want, 1e-12 + 1e-10 * want)
            << c.t << " " << c.k << " " << c.drawn << " " << c.n;
    }
    EXPECT_EQ(hypergeometricCdf(5, 101, 5, 10000), 1.0);   // t >= drawn
    // Drawing 9990 of 10000 leaves 10 out, so at least 91 of the 101 marked ones are drawn and 10
    // or fewer is impossible.
    EXPECT_EQ(hypergeometricCdf(10, 101, 9990, 10000), 0); // below the support
}

TEST(ArcStatistics, EqualBruteForceMaxima)
{
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0, 1);
    Segments parent;
    for (int32_t n : {12, 49, 50, 137, 400}) {
        for (int round = 0; round < 4; ++round) {
            std::vector<double> x(static_cast<size_t>(n));
            for (auto& v : x)
                v = noise(gen);
            // A shifted stretch in half of the rounds.
            if (round % 2)
                for (int32_t i = n / 3; i < n / 3 + n / 5 + 1; ++i)
                    x[size_t(i)] += 2;
            Segment seg = centred(parent, x);
            SCOPED_TRACE(testing::Message() << "n " << n << " round " << round);

            // The first arc, between the extreme partial sums, may be shorter
            // than minWidth and then stands as found.
            std::vector<double> s(x.size());
            double acc = 0;
            for (size_t i = 0; i < x.size(); ++i)
                s[i] = acc += seg.values[i];
            const auto mx = std::max_element(s.begin(), s.end()) - s.begin();
            const auto mn = std::min_element(s.begin(), s.end()) - s.begin();
            const auto len = int32_t(std::abs(mx - mn));
            double first = 0;
            // Equal positions mean that the partial sums are all alike; skipping them avoids a
            // division by zero. Otherwise len is at most n - 1, so n - len is not zero either.
            if (len > 0)
                first = n * (s[size_t(mx)] - s[size_t(mn)]) * (s[size_t(mx)] - s[size_t(mn)]) /
                        (double(len) * (n - len));
            const double want =
                normalisedBss(std::max(first, bruteForceBss(seg.values, 2, n - 2, false)), seg.tss, n);
            // The tolerance is relative, because the fast search may add the same numbers in
            // another order than the brute force.
            auto arc = maxArcStatistic(seg);
            EXPECT_NEAR(arc->stat, want, 1e-9 * want);
            EXPECT_EQ(arc->numProbes, int32_t(arc->values.size()));

            if (n >= 137) {
                // The hybrid statistic looks at arcs of 2 to 25 probes and at those whose
                // complement is that short. The first arc plays no part in this reference value.
                const double hybridWant = bruteForceBss(seg.values, 2, 25, true);
                const double tss = seg.tss;
                const double norm =
                    tss < hybridWant + 0.0001 ? (n - 2) * hybridWant : hybridWant / ((tss - hybridWant) / (n - 2));
                EXPECT_NEAR(hybridArcStatistic(seg, 25), norm, 1e-9 * norm);
            }
        }
    }
}

TEST(ArcStatistics, ConstantValuesAndSingleOutlier)
{
    Segments parent;
    // Once centred the values are all 0, so no arc beats a bss of 0 and the result is empty
    // instead of an arbitrary split.
    Segment flat = centred(parent, std::vector<double>(30, 1.5));
    auto arc = maxArcStatistic(flat);
    EXPECT_EQ(arc->stat, 0);
    EXPECT_EQ(arc->start, 30); // the empty arc (n - 1, n - 1]
    EXPECT_EQ(arc->numProbes, 0);

    std::vector<double> x(30, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = i % 2 ? 0.01 : -0.01;
    // After centring, the partial sums fall until probe 11 and jump to their maximum at probe 12.
    // The first arc is therefore this one probe, and it stands although it is shorter than the
    // usual minimum of 2.
    x[12] = 5;
    arc = maxArcStatistic(centred(parent, x));
    EXPECT_EQ(arc->start, 12);
    EXPECT_EQ(arc->end, 13);
}

TEST(Segmentation, StepsSplitAtTheirChangePoints)
{
    const auto targets = contigTargets({{"chr1", 120}});
    // The noise has sd 0.1, so a step of 1.0 is ten times as large and the split is expected at
    // the exact probe.
    EXPECT_EQ(segmentValues(targets, stepValues({{40, 0.0}, {30, 1.0}, {50, 0.0}}, 1)),
              (std::vector<Range>{{"chr1", 0, 40}, {"chr1", 40, 70}, {"chr1", 70, 120}}));
    EXPECT_EQ(segmentValues(targets, stepValues({{80, 0.0}, {40, -1.0}}, 2)),
              (std::vector<Range>{{"chr1", 0, 80}, {"chr1", 80, 120}}));
    // Noise alone and constant input stay whole.
    EXPECT_EQ(segmentValues(targets, stepValues({{120, 0.0}}, 3)), (std::vector<Range>{{"chr1", 0, 120}}));
    EXPECT_EQ(segmentValues(targets, std::vector<double>(120, 0.25)), (std::vector<Range>{{"chr1", 0, 120}}));
    // Long enough for the hybrid test.
    const auto many = contigTargets({{"chr1", 600}});
    EXPECT_EQ(segmentValues(many, stepValues({{250, 0.0}, {100, 0.8}, {250, 0.0}}, 4)),
              (std::vector<Range>{{"chr1", 0, 250}, {"chr1", 250, 350}, {"chr1", 350, 600}}));
}

TEST(Segmentation, ContigOrderAndReruns)
{
    // chr2 then chr10 in probe order: the search visits chr10 first, the
    // result keeps chr2 first. A one-probe contig is never split.
    const auto targets = contigTargets({{"chr2", 60}, {"chr10", 60}, {"chrM", 1}});
    // 30 + 30 values belong to chr2, 20 + 40 to chr10 and the last one to chrM, so the level
    // changes at 60 and 120 fall on contig borders.
    auto values = stepValues({{30, 0.0}, {30, 1.0}, {20, 0.0}, {40, -1.0}, {1, 0.0}}, 5);
    const auto first = segmentValues(targets, values);
    EXPECT_EQ(first, (std::vector<Range>{{"chr2", 0, 30},
                                         {"chr2", 30, 60},
                                         {"chr10", 60, 80},
                                         {"chr10", 80, 120},
                                         {"chrM", 120, 121}}));
    EXPECT_EQ(segmentValues(targets, values), first);

    segmentationRandom() = MTRandom(25);
    // No setParameters here: the ranges are compared with first below, so the defaults must give
    // the same result as the values in segmentValues.
    Segments s(probesOf(targets), values.data());
    s.prepare(true, false);
    cnvDebugLevel = 1;
    testing::internal::CaptureStderr();
    s.segment();
    const std::string log = testing::internal::GetCapturedStderr();
    cnvDebugLevel = 0;
    const size_t chr10 = log.find("Perform segmentation on contig chr10.\n");
    const size_t chr2 = log.find("Perform segmentation on contig chr2.\n");
    ASSERT_NE(chr2, std::string::npos) << log;
    // Contigs are searched in text order, where "chr10" sorts before "chr2". Had the chr10 line
    // been missing, its position would be npos and this check would fail, so only chr2 needs a
    // check of its own.
    EXPECT_LT(chr10, chr2) << log;
    EXPECT_NE(log.find("Total number of segments: 5.\n"), std::string::npos) << log;
    EXPECT_EQ(ranges(s), first);
    ASSERT_EQ(s.contigRuns().size(), 3u);
    EXPECT_EQ(s.contigRuns()[1].name, "chr10");
    // Means are 2 to the mean of the prepared values.
    double sum = 0;
    for (int i = 0; i < 30; ++i)
        sum += s.values()[size_t(i)];
    // The mean is 2 to the average of the log2 values after smoothing, not the average of the
    // linear ratios.
    EXPECT_DOUBLE_EQ(s.segments()[0]->mean, std::exp2(sum / 30));
    // The single probe is lowered by smoothing.
    EXPECT_LT(s.values()[120], values[120]);

    // chr1 comes back after chr2. A contig must be one unbroken run of probes, so prepare refuses
    // this list.
    const auto scattered = contigTargets({{"chr1", 5}, {"chr2", 5}, {"chr1", 5}});
    Segments bad(probesOf(scattered), std::vector<double>(15, 1.0).data());
    EXPECT_THROW(bad.prepare(false, false), InvalidArgument);
    Segments none(std::vector<Probe>{}, nullptr);
    EXPECT_THROW(none.prepare(false, false), InvalidArgument);
}

TEST(Segmentation, PrepareLogAndSmoothing)
{
    const auto targets = contigTargets({{"chr1", 6}});
    std::vector<double> linear = {1, 2, 0, 4, -1, 8};
    Segments s(probesOf(targets), linear.data());
    // Takes log2 without smoothing. 0 and -1 have no logarithm, so their probes are dropped: 1, 2,
    // 4 and 8 remain and become 0 to 3.
    s.prepare(false, true);
    EXPECT_EQ(s.numProbes(), 4);
    EXPECT_EQ(s.values(), (std::vector<double>{0, 1, 2, 3}));
    // Probes are dropped together with their values, so index 2 is now the former probe 3, which
    // starts at 300.
    EXPECT_EQ(s.probes()[2].start, 300u);
    EXPECT_EQ(s.sourceValues()[3], 8); // still one per kept probe

    std::vector<double> positive = {1, 2, 4, 8, 16, 32};
    Segments all(probesOf(targets), positive.data());
    all.prepare(false, true);
    EXPECT_EQ(all.values(), (std::vector<double>{0, 1, 2, 3, 4, 5}));

    // A far outlier moves to its window's median plus two robust sds; a
    // probe with far neighbours on both sides keeps its value.
    std::vector<double> v(41);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = i % 2 ? 0.1 : -0.1;
    v[20] = 9;
    v[5] = -9;
    v[6] = 0.1;
    const auto many = contigTargets({{"chr1", 41}});
    Segments sm(probesOf(many), v.data());
    sm.prepare(true, false);
    // No parameters are set on sm, so 0.025 has to agree with the default trim for the expected
    // value to hold.
    const double sd = trimmedStandardDeviation(v, 0.025);
    // Ten probes on either side of probe 20 make a window of 21 values, whose median is element 10
    // once sorted.
    std::vector<double> window(v.begin() + 10, v.begin() + 31);
    std::sort(window.begin(), window.end());
    EXPECT_DOUBLE_EQ(sm.values()[20], window[10] + 2 * sd);
    // The low outlier at probe 5 is pulled up towards its neighbours but stays below them, the
    // mirror image of the high one.
    EXPECT_LT(sm.values()[5], -0.1);
    EXPECT_GT(sm.values()[5], -9);
    // Probe 7 is itself ordinary and keeps its value, even with the outlier two probes away.
    EXPECT_EQ(sm.values()[7], v[7]);
}

TEST(Segmentation, UndoSplits)
{
    const auto targets = contigTargets({{"chr1", 120}});
    // Both signals use seed 6 and so carry the same noise; they differ in step height alone.
    const auto small = stepValues({{40, 0.0}, {40, 0.5}, {40, 0.0}}, 6);
    const auto big = stepValues({{40, 0.0}, {40, 1.0}, {40, 0.0}}, 6);
    const std::vector<Range> three = {{"chr1", 0, 40}, {"chr1", 40, 80}, {"chr1", 80, 120}};
    const std::vector<Range> one = {{"chr1", 0, 120}};
    EXPECT_EQ(segmentValues(targets, small), three);
    // A shift of 5 noise sds (about 4 robust sds) is undone at 5 sds, kept
    // at 3 and with 0.
    EXPECT_EQ(segmentValues(targets, small, "sdundo", 5), one);
    EXPECT_EQ(segmentValues(targets, small, "sdundo", 3), three);
    EXPECT_EQ(segmentValues(targets, small, "sdundo", 0), three);
    EXPECT_EQ(segmentValues(targets, big, "sdundo", 3), three);
    // An undo name that is not known leaves the splits as they are.
    EXPECT_EQ(segmentValues(targets, big, "other", 3), three);

    // Prune: merging all three grows the residual by far more than 5 %.
    EXPECT_EQ(segmentValues(targets, big, "prune"), three);

    // Direct prune cases on hand-made lists.
    const auto pruned = [&](const std::vector<double>& values, double undoPrune,
                            const std::vector<std::pair<int32_t, int32_t>>& pieces) {
        // The probes name their contig through the targets: those stay.
        const auto targets = contigTargets({{"chr1", int(values.size())}});
        Segments s(probesOf(targets), values.data());
        s.setParameters(2, 10000, 25, 200, "prune", 0.01, 0.05, 0.025, undoPrune, 3);
        // Neither smoothing nor log2, so pruning sees exactly the numbers given.
        s.prepare(false, false);
        SegmentList list;
        for (const auto& [a, b] : pieces)
            list.push_back(std::make_unique<Segment>("chr1", a, b, &s));
        // Works in place on a list made by hand, so the change points do not depend on what the
        // search would find.
        s.pruneSplits(list);
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const auto& seg : list)
            out.emplace_back(seg->start, seg->end);
        return out;
    };
    using Pieces = std::vector<std::pair<int32_t, int32_t>>;
    std::vector<double> v(40);
    // The first 30 values alternate around 0 with a tiny bump of 0.01 on probes 10 to 19, and the
    // last ten lie 1.0 higher. Within the four pieces the squares sum to 0.4. Joining the first
    // three adds about 0.0007, far below 5 %, while joining the fourth as well adds about 7.5.
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (i % 2 ? 0.1 : -0.1) + (i >= 10 && i < 20 ? 0.01 : 0) + (i >= 30 ? 1.0 : 0);
    const Pieces split = {{0, 10}, {10, 20}, {20, 30}, {30, 40}};
    // The two weak change points go (the longest merge within 5 %), the
    // strong one stays.
    EXPECT_EQ(pruned(v, 0.05, split), (Pieces{{0, 30}, {30, 40}}));
    // A limit of 0 allows no growth, so even the weak change points stay. The limit of 100 below
    // allows up to 101 times the residual of 0.4, well above the roughly 7.9 of one single
    // segment.
    EXPECT_EQ(pruned(v, 0.0, split), split);
    EXPECT_EQ(pruned(v, 100.0, split), (Pieces{{0, 40}}));
    EXPECT_EQ(pruned(v, 0.05, Pieces{{0, 40}}), (Pieces{{0, 40}}));
}


// The segmentation of a pool run: same segments, same means to the bit, and
// the generator left at the same place as a run without a pool.
TEST(Segmentation, PoolGivesTheSameSegmentsAndDraws)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> contigs;
        std::vector<std::pair<int, double>> runs;
        int32_t nperm;
    };
    // Small steps against noise 0.1: their hybrid permutation tests run to a
    // stopping boundary that falls inside a batch (635 and 2260 permutations).
    const Case cases[] = {
        {"boundary after 635 permutations", {{"chr1", 5000}}, {{2500, 0.0}, {2500, 0.015}}, 10000},
        {"boundary after 2260 permutations", {{"chr1", 8000}}, {{4000, 0.0}, {4000, 0.008}}, 10000},
        {"fewer permutations than a batch", {{"chr1", 8000}}, {{4000, 0.0}, {4000, 0.008}}, 20},
        {"two contigs, one below the pool size",
         {{"chr2", 5000}, {"chr10", 500}},
         {{2500, 0.0}, {2500, 0.015}, {500, -0.05}},
         10000},
        {"noise only", {{"chr1", 5000}}, {{5000, 0.0}}, 10000},
        {"clear steps", {{"chr1", 4500}}, {{1500, 0.0}, {1500, 1.0}, {1500, 0.0}}, 10000},
    };
    // One pool serves all cases, so a run must leave it ready for the next one.
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto targets = contigTargets(c.contigs);
        const auto values = stepValues(c.runs, 9);
        struct Outcome {
            std::vector<Range> ranges;
            std::vector<double> means;
            double nextDraw;
        };
        auto run = [&](thread_coop* p) {
            // Both runs must start from the same generator state, or different draws would hide or
            // fake a difference caused by the pool.
            segmentationRandom() = MTRandom(25);
            Segments s(probesOf(targets), values.data());
            s.setParameters(2, c.nperm, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
            // The pool has to be set before segment runs; a null pointer gives the serial run.
            s.setPool(p);
            s.prepare(true, false);
            s.segment();
            Outcome o{ranges(s), {}, 0};
            for (const auto& seg : s.segments())
                o.means.push_back(seg->mean);
            // One further draw shows where the generator stands. A pooled run that prepares
            // permutations past the stopping boundary must not leave those draws consumed.
            o.nextDraw = segmentationRandom().genrand();
            return o;
        };
        const Outcome serial = run(nullptr);
        const Outcome pooled = run(&pool);
        EXPECT_EQ(pooled.ranges, serial.ranges);
        // Stop on unequal counts, since the loop below indexes both lists by the serial size.
        ASSERT_EQ(pooled.means.size(), serial.means.size());
        for (size_t i = 0; i < serial.means.size(); ++i)
            EXPECT_EQ(pooled.means[i], serial.means[i]) << i; // bitwise, not near
        EXPECT_EQ(pooled.nextDraw, serial.nextDraw);
    }
    pool.shutdown();
}

TEST(ArcStatistics, TailProbabilityOnAPoolIsTheSameNumber)
{
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    const auto targets = contigTargets({{"chr1", 3000}});
    Segments parent(probesOf(targets), stepValues({{3000, 0.0}}, 4).data());
    Segment seg = centred(parent, stepValues({{3000, 0.0}}, 4));
    // centred leaves delta alone, so it is set by hand as a fraction of the 3000 probes, here 26
    // of them.
    seg.delta = 26.0 / 3000;
    for (double b : {2.0, 3.3, 6.9}) {
        // Back to serial in each round, since the previous one left the pool set. The tail
        // probability reaches the pool through the segment's parent, so the same segment serves
        // both computations.
        parent.setPool(nullptr);
        const double serial = arcTailProbability(seg, b);
        parent.setPool(&pool);
        // Exact equality is intended. Floating-point sums depend on the order of addition, so the
        // result must not vary with how the work is shared among threads.
        EXPECT_EQ(arcTailProbability(seg, b), serial) << b;
    }
    pool.shutdown();
}
