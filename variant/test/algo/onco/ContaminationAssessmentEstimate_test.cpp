// The contamination estimate's parts: population and genotype fields, the
// window's site index, the beta-function probability against scipy, the
// compact per-site evidence against a read-by-read sum, trimming and the 95%
// interval.

#include "algo/onco/ContaminationAssessmentEstimate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/SnvQualTables.h"
#include "base/Exception.h"
#include "base/coop.h"

namespace {

// The population name must match a whole INFO key: neither the tail of XCEU nor the head of CEU_2
// counts. The allele with the higher frequency becomes the major one whatever the order of the
// pair, and maf is the lower frequency. In the 0.5 to 0.5 row C is major although T is listed
// first.
TEST(PopulationAlleles, ReadsTheNamedPopulationWhole)
{
    struct Case {
        const char* info;
        bool ok;
        char major, minor;
        double maf;
    };
    const Case cases[] = {
        {"AC=3;CEU={A=0.7,G=0.3}", true, 'A', 'G', 0.3},
        {"CEU={A=0.2,G=0.8}", true, 'G', 'A', 0.2},
        {"CEU={T=0.5,C=0.5}", true, 'C', 'T', 0.5},
        {"XCEU={A=0.7,G=0.3};CEU={C=0.9,T=0.1}", true, 'C', 'T', 0.1},
        {"XCEU={A=0.7,G=0.3}", false, 0, 0, 0},
        {"CEU_2={A=0.7,G=0.3}", false, 0, 0, 0},
        {"YRI={A=0.7,G=0.3}", false, 0, 0, 0},
        {"CEU={AG}", false, 0, 0, 0},        // no ','
        {"CEU={A,G}", false, 0, 0, 0},       // no '='
        {"CEU={A=0.7,G=0.3", false, 0, 0, 0}, // unclosed
        {"CEU={A=1,G=0}", true, 'A', 'G', 0.0},
        {"CEU={A=0,G=1}", true, 'G', 'A', 0.0},
        {"CEU={A=1.2,G=-0.2}", false, 0, 0, 0},       // frequency above 1
        {"CEU={A=1.0001,G=-0.0001}", false, 0, 0, 0}, // rounding past 1
        {"CEU={A=-0.5,G=1.5}", false, 0, 0, 0},       // negative frequency
        {"CEU={A=nan,G=nan}", false, 0, 0, 0},
        {"CEU={A=inf,G=-inf}", false, 0, 0, 0},
        {"CEU=A", false, 0, 0, 0},
        {"CEU", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        SiteInfo s;
        ASSERT_EQ(parsePopulationAlleles(c.info, "CEU", s), c.ok);
        // A refused entry is checked by its return value alone; what the call leaves in s is not
        // tested.
        if (!c.ok)
            continue;
        EXPECT_EQ(s.majorAllele, c.major);
        EXPECT_EQ(s.minorAllele, c.minor);
        EXPECT_NEAR(s.maf, c.maf, 1e-12);
    }
}

// FORMAT gives the position of GT among the colon-separated keys, and the index picks a
// tab-separated sample column. The field is compared whole, so 1/11 and 1/1/1 do not pass as 1/1.
// A leading colon does leave an empty first field: under GT:AD the text :1/1 has no genotype, and
// its 1/1 falls to AD.
TEST(HomVarGenotype, OnlyUnphasedOneSlashOneCounts)
{
    struct Case {
        const char* format;
        const char* samples;
        int index;
        bool homVar;
    };
    const Case cases[] = {
        {"GT", "1/1", 0, true},
        {"GT:AD", "1/1:0,9", 0, true},
        {"AD:GT", "0,9:1/1", 0, true},
        {"AD::GT", "0,9:1/1", 0, true}, // a run of separators is one
        {"GT", "1|1", 0, false},
        {"GT", "1/1/1", 0, false},
        {"GT", "0/1", 0, false},
        {"GT", "1/11", 0, false},
        {"AD", "1/1", 0, false}, // no GT key
        {"GT:AD", ":1/1", 0, false},
        {"GT", "0/1\t1/1", 1, true},
        {"GT", "1/1\t0/1", 1, false},
        {"GT", "1/1", 1, false},  // no such column
        {"GT", "1/1", -3, true},  // negative reads as the first
        {"GT:AD", "1/1", 0, true},
        {"AD:GT", "0,9", 0, false}, // the sample lacks the field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.samples + " " + std::to_string(c.index));
        EXPECT_EQ(isHomVarGenotype(c.format, c.samples, c.index), c.homVar);
    }
}

TEST(EventIndex, CountsTheSitesBeforeEachPosition)
{
    EventIndex idx;
    idx.init(100, 110, {100, 103, 104, 109});
    // The count is of sites strictly before p: at 103 it is 1, for site 100 alone, and at 104 it
    // is 2. The window's end, 110, is asked for as well and gives all 4.
    const uint64_t expected[] = {0, 1, 1, 1, 2, 3, 3, 3, 3, 3, 4};
    for (uint32_t p = 100; p <= 110; ++p)
        EXPECT_EQ(idx.getEventCntBefore(p), expected[p - 100]) << p;
    ASSERT_EQ(idx.size(), 4u);
    // At a site's own position the count equals k, so it can serve as the site's index.
    for (size_t k = 0; k < idx.size(); ++k)
        EXPECT_EQ(idx.getEventCntBefore(idx.locus(k)), k);
    // A second init on the same object must drop the four earlier sites.
    idx.init(5, 5, {});
    EXPECT_EQ(idx.getEventCntBefore(5), 0u);
}

TEST(MajorAlleleProbability, AgreesWithScipy)
{
    // Made with Debian's python3-scipy 1.10:
    //   from scipy.special import betainc
    //   1 - betainc(mismatching + 1, matching + 1, 0.5)
    struct Case {
        uint64_t mismatching, matching;
        double p;
    };
    const Case cases[] = {
        {0, 0, 0.5},
        {5, 5, 0.5000000000000002},
        {0, 10, 0.00048828125},
        {10, 0, 0.99951171875},
        {3, 7, 0.11328125},
        {50, 60, 0.1712902912859493},
        {1000, 1200, 9.95820828231242e-06},
        {40000, 40100, 0.36192049141164007},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mismatching) + " vs " + std::to_string(c.matching));
        // The first count is of reads showing the major allele, which compact() books as
        // mismatching. With 0 against 10 the result is 0.5 to the 11th power, 0.00048828125; with
        // the counts swapped it is 1 minus that.
        const double p = majorAlleleProbability(c.mismatching, c.matching, "chr1", 9);
        // The ratio is compared, not the difference, since the expected values go down to about
        // 1e-5, where an absolute tolerance would have to be far smaller.
        EXPECT_NEAR(p / c.p, 1.0, 1e-10);
    }
    // Equal counts must give exactly 0.5, which is stricter than the 5 to 5 row with its
    // tolerance.
    EXPECT_EQ(majorAlleleProbability(7, 7, "chr1", 9), 0.5);
}

// A record of reads given as (major?, quality) pairs, and the bins the
// read-by-read sum gives for it.
struct Reads {
    std::vector<std::pair<bool, int>> reads;
    double maf;
};

// Reference for the compact form: every read adds its own log-probability to every bin, with no
// grouping by quality.
std::vector<double> readByRead(const Reads& r, int g, const double* errorProb)
{
    std::vector<double> bins(static_cast<size_t>(g), 0.0);
    for (const auto& [major, q] : r.reads) {
        const double e = errorProb[q];
        for (int j = 0; j < g; ++j) {
            // s is the share of the individual's own reads, so the contaminated share is 1 - s.
            // Bin 0 stands for 100% contamination and the last bin for 1/g, not for 0.
            const double s = static_cast<double>(j) / g;
            if (major) {
                // A contaminant read shows the major allele if it carries it and is read right, or
                // carries the minor one and is misread as this base, one of three wrong ones. With
                // e = 0.01 and maf = 0.3 that is 0.693 + 0.001 = 0.694. A read of the individual,
                // homozygous for the minor allele, can show it by error alone, hence s * (e / 3).
                const double qM = (1 - e) * (1 - r.maf) + r.maf * (e / 3);
                bins[static_cast<size_t>(j)] += std::log((1 - s) * qM + s * (e / 3));
            } else {
                // The mirror case: a contaminant shows the minor allele mostly by carrying it,
                // with probability near maf, while the individual's own read shows it unless
                // misread, 1 - e.
                const double qm = (e / 3) * (1 - r.maf) + r.maf * (1 - e);
                bins[static_cast<size_t>(j)] += std::log((1 - s) * qm + s * (1 - e));
            }
        }
    }
    return bins;
}

// Groups the reads by allele and quality, since reads equal in both have the same log term and can
// be summed as count times term. Major reads are the mismatching ones because the individual is
// homozygous for the minor allele.
ContaminationData compact(const Reads& r)
{
    ContaminationData d;
    d.contig = "chr1";
    d.maf = r.maf;
    int counts[2][256] = {};
    for (const auto& [major, q] : r.reads) {
        counts[major ? 1 : 0][q] += 1;
        (major ? d.basesMismatching : d.basesMatching) += 1;
    }
    for (int m = 0; m < 2; ++m)
        for (int q = 0; q < 256; ++q)
            if (counts[m][q])
                d.evidence.push_back({static_cast<uint32_t>(counts[m][q]), static_cast<uint8_t>(q),
                                      static_cast<uint8_t>(m)});
    // Taken last, as it needs both final counts; the trimming tests depend on this p.
    d.p = majorAlleleProbability(d.basesMismatching, d.basesMatching, "chr1", 0);
    return d;
}

class Estimate : public testing::Test {
protected:
    // Built before each test; err() returns a pointer into this table, valid as long as the
    // fixture lives.
    void SetUp() override { tables_.build(20); }
    const double* err() const { return tables_.errorProbTable; }

    // Sites of depth reads each, a share of them showing the major allele.
    std::vector<Reads> sites(int n, int depth, double majorShare, double maf, uint32_t seed) const
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0, 1);
        std::vector<Reads> v;
        for (int i = 0; i < n; ++i) {
            Reads r;
            r.maf = maf;
            // Qualities are drawn evenly from 20 to 40. The braces are evaluated left to right, so
            // the allele is drawn before the quality and a seed gives the same reads on each run.
            for (int k = 0; k < depth; ++k)
                r.reads.push_back({u(rng) < majorShare, 20 + static_cast<int>(rng() % 21)});
            v.push_back(r);
        }
        return v;
    }

    SnvQualTables tables_;
};

TEST_F(Estimate, CompactEvidenceSumsAsReadByRead)
{
    const int g = 1001;
    std::vector<double> direct(g, 0.0), summed(g, 0.0);
    std::mt19937 rng(7);
    for (const Reads& r : sites(30, 60, 0.2, 0.27, 11)) {
        const std::vector<double> b = readByRead(r, g, err());
        for (int j = 0; j < g; ++j)
            direct[static_cast<size_t>(j)] += b[static_cast<size_t>(j)];
        const ContaminationData d = compact(r);
        std::vector<double> c(g, 0.0);
        // In uneven pieces, as the chunks of the estimate take them.
        for (int from = 0; from < g;) {
            // Each piece takes 1 to 100 bins, so the loop moves on every time and min() ends it
            // exactly at g.
            const int to = std::min(g, from + 1 + static_cast<int>(rng() % 100));
            // The output pointer is moved by from because the call fills its buffer from the first
            // requested bin, not from bin 0 of the grid.
            d.addLikelihoods(g, from, to, err(), c.data() + from);
            from = to;
        }
        for (int j = 0; j < g; ++j)
            summed[static_cast<size_t>(j)] += c[static_cast<size_t>(j)];
    }
    for (int j = 0; j < g; ++j)
        EXPECT_NEAR(summed[static_cast<size_t>(j)], direct[static_cast<size_t>(j)], 1e-9) << j;
}

TEST_F(Estimate, FindsTheMajorShareOverTheOtherAllelesFrequency)
{
    // 3% of the reads show the major allele at maf 0.3: a contaminant shows
    // it with probability 0.7, so the fraction is about 0.03 / 0.7.
    std::vector<ContaminationData> records;
    for (const Reads& r : sites(400, 100, 0.03, 0.3, 5))
        records.push_back(compact(r));
    EstimateSettings s;
    const ContaminationEstimate e = estimateContamination(records, s, err(), nullptr);
    // The result is in percent: 3 / 0.7 is about 4.29. The tolerance covers the random draw, about
    // 1200 major reads in 40000.
    EXPECT_NEAR(e.contamination, 3.0 / 0.7, 0.3);
    EXPECT_LE(e.low, e.contamination);
    EXPECT_GE(e.high, e.contamination);
    EXPECT_NEAR(e.width, e.high - e.low, 1e-12);
    EXPECT_EQ(e.sites, 400); // no site reaches p 0.95

    // The same on a pool of workers.
    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    const ContaminationEstimate p = estimateContamination(records, s, err(), &pool);
    pool.shutdown();
    // Compared for equality, not nearness: the way bins are shared out among workers must not
    // change a single bit.
    EXPECT_EQ(p.contamination, e.contamination);
    EXPECT_EQ(p.low, e.low);
    EXPECT_EQ(p.high, e.high);
    EXPECT_EQ(p.sites, e.sites);
}

TEST_F(Estimate, TrimsAtMostTheFractionAndOnlyDoubtfulSites)
{
    struct Case {
        int records;
        int doubtful; // sites where the major allele leads
        double trimThresh;
        int used;
        double trimFrac = 0.01;
    };
    // The number trimmed is the smaller of floor(trimFrac * records) and the count of sites
    // reaching the threshold. For 200 records the limit is 2, so 1 doubtful site leaves 199 and 5
    // leave 198.
    const Case cases[] = {
        {150, 5, 0.95, 149}, // floor(1.5) = 1
        {99, 5, 0.95, 99},   // floor(0.99) = 0
        {200, 1, 0.95, 199},
        {200, 5, 0.95, 198},
        {200, 5, 1.1, 200},        // none reaches the threshold
        {200, 5, 0.0, 200, -0.5}, // a negative fraction trims nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.doubtful) + " doubtful");
        std::vector<ContaminationData> records;
        std::vector<Reads> good = sites(c.records - c.doubtful, 30, 0.02, 0.3, 3);
        // With 90% major reads p comes close to 1, with the 2% above close to 0, so 0.95 separates
        // the two groups clearly.
        std::vector<Reads> bad = sites(c.doubtful, 30, 0.9, 0.3, 4);
        for (const Reads& r : good)
            records.push_back(compact(r));
        for (const Reads& r : bad)
            records.push_back(compact(r));
        EstimateSettings s;
        s.trimThresh = c.trimThresh;
        s.trimFrac = c.trimFrac;
        EXPECT_EQ(estimateContamination(records, s, err(), nullptr).sites, c.used);
    }
}

// Unless the best bin is the first, the bin below it is taken in whatever its weight: in the
// fourth row bin 0 weighs nothing and lo is still 0. That is what gives two bins even when one
// holds 95%.
TEST(ContaminationInterval, GrowsTowardTheHeavierEndAndSpansTwoBinsAtLeast)
{
    struct Case {
        std::vector<double> w;
        size_t maxIndex, lo, hi;
    };
    const Case cases[] = {
        {{0.01, 0.02, 0.96, 0.01}, 2, 1, 2},       // the best bin alone holds 95%
        {{0.97, 0.02, 0.01}, 0, 0, 1},             // ... and is the first
        {{0.01, 0.01, 0.98}, 2, 1, 2},             // ... and is the last
        {{0.0, 0.5, 0.3, 0.2, 0.0}, 1, 0, 3},      // at bin 0 only up
        {{0.1, 0.2, 0.4, 0.25, 0.05}, 2, 0, 4},    // at the last bin only down
        {{0.02, 0.03, 0.4, 0.3, 0.25}, 2, 1, 4},   // the heavier of the two ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.w));
        // 99 lies outside every row, so a bound left unset would show.
        size_t lo = 99, hi = 99;
        contaminationInterval(c.w, c.maxIndex, lo, hi);
        EXPECT_EQ(lo, c.lo);
        EXPECT_EQ(hi, c.hi);
    }
    size_t lo = 0, hi = 0;
    // These weights sum to 0.9, so no interval can reach 95% and the call has to throw.
    EXPECT_THROW(contaminationInterval({0.3, 0.3, 0.3}, 1, lo, hi), RuntimeError);
}

TEST_F(Estimate, ABestBinOfAlmostAllTheWeightStillGivesTwoBins)
{
    // Deep sites without a single major read: all weight at 0%, the last bin.
    std::vector<ContaminationData> records;
    for (const Reads& r : sites(200, 200, 0.0, 0.4, 9))
        records.push_back(compact(r));
    EstimateSettings s;
    const ContaminationEstimate e = estimateContamination(records, s, err(), nullptr);
    // The last bin stands for 1/1001 of contamination, so reads without any major allele are
    // reported as one grid step, not as 0. The second bin of the interval then puts high at two
    // steps.
    EXPECT_NEAR(e.contamination, 100.0 / 1001, 1e-12);
    EXPECT_NEAR(e.low, 100.0 / 1001, 1e-12);
    EXPECT_NEAR(e.high, 200.0 / 1001, 1e-12);
    EXPECT_NEAR(e.width, 100.0 / 1001, 1e-12);
}

// The size is 100 / step rounded up, plus one: 100 / 0.3 gives 334 and so 335 bins, and a step
// above 100 still leaves 2.
TEST(ContaminationGrid, HasOneBinPerStepAndOneMore)
{
    EXPECT_EQ(contaminationGridSize(0.1), 1001);
    EXPECT_EQ(contaminationGridSize(1), 101);
    EXPECT_EQ(contaminationGridSize(0.3), 335);
    EXPECT_EQ(contaminationGridSize(200), 2);
}

} // namespace
