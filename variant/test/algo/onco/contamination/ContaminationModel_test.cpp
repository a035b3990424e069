// The contamination fit without reads: the kernel segmentation of allele
// fractions, the threshold series, the depth filter and the estimate on
// simulated pile-ups.

#include "algo/onco/contamination/ContaminationModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/coop.h"

namespace {

using Site = ContaminationModel::PileupRecord;

Site site(const char* contig, uint32_t pos, int ref, int alt, double af = 0.1, int other = 0)
{
    Site s;
    s.contig = contig;
    s.position = pos;
    s.alleleFrequency = af;
    s.refCount = ref;
    s.altCount = alt;
    s.otherAltCount = other;
    s.total = ref + alt + other;
    return s;
}

TEST(ContaminationSegmentation, KernelFoldsAltFractions)
{
    ContaminationModel::ContaminationSegmentation seg;
    EXPECT_EQ(seg.kernel(site("c", 1, 70, 30), site("c", 2, 30, 70)), 1.0);
    EXPECT_NEAR(seg.kernel(site("c", 1, 90, 10), site("c", 2, 50, 50)), std::exp(-0.16 / 0.05), 1e-15);
}

TEST(ContaminationSegmentation, FewHetSitesMakeOneSegmentPerContig)
{
    // Homozygous sites before, between and after the het ones; the segment
    // runs from the first het site to the last, hom sites inside included.
    std::vector<Site> sites = {site("chr1", 10, 40, 0),  site("chr1", 20, 20, 20), site("chr1", 30, 40, 0),
                               site("chr1", 40, 25, 15), site("chr1", 50, 0, 40),  site("chr2", 5, 40, 0),
                               site("chr3", 7, 18, 22),  site("chr3", 9, 40, 0)};
    ContaminationModel::ContaminationSegmentation seg;
    seg.findSegments(sites);
    ASSERT_EQ(seg.segments.size(), 2u);
    ASSERT_EQ(seg.segments[0].size(), 3u);
    EXPECT_EQ(seg.segments[0].front().position, 20u);
    EXPECT_EQ(seg.segments[0].back().position, 40u);
    ASSERT_EQ(seg.segments[1].size(), 1u);
    EXPECT_EQ(seg.segments[1][0].position, 7u);
}

// A contig of het sites whose folded alt fraction steps at `step`.
std::vector<Site> steppedContig(int n, int step, std::mt19937& rng)
{
    std::vector<Site> out;
    std::binomial_distribution<int> low(60, 0.2), high(60, 0.5);
    for (int i = 0; i < n; ++i) {
        int alt = i < step ? low(rng) : high(rng);
        // Some sites show the mirrored fraction: folding makes them equal.
        if (i % 3 == 0)
            alt = 60 - alt;
        alt = std::min(std::max(alt, 7), 53);
        out.push_back(site("chr1", static_cast<uint32_t>(100 * i), 60 - alt, alt));
    }
    return out;
}

TEST(KernelSegmentation, FindsAStepInFoldedAlleleFraction)
{
    std::mt19937 rng(7);
    const std::vector<Site> sites = steppedContig(400, 200, rng);
    ContaminationModel::ContaminationSegmentation seg;
    seg.findChangepoints(sites);
    ASSERT_FALSE(seg.changepoints.empty());
    bool near = false;
    for (int c : seg.changepoints) {
        EXPECT_NE(c, 0);
        EXPECT_NE(c, 399);
        near = near || std::abs(c - 199) <= 5;
    }
    EXPECT_TRUE(near) << testing::PrintToString(seg.changepoints);
    ASSERT_EQ(seg.indexSegments.size(), seg.changepoints.size() + 1);
    EXPECT_EQ(seg.indexSegments.front().start, 0);
    EXPECT_EQ(seg.indexSegments.back().end, 400);

    // A flat contig pays for no change point.
    std::mt19937 flat(11);
    seg.findChangepoints(steppedContig(400, 400, flat));
    EXPECT_TRUE(seg.changepoints.empty()) << testing::PrintToString(seg.changepoints);
    ASSERT_EQ(seg.indexSegments.size(), 1u);
}

TEST(KernelSegmentation, SubsampleDrawsOnlyWhenLongerThanTheDimension)
{
    // 99 sites: one segment, no work; 100: all sites are the subsample; 101:
    // 100 draws.
    std::mt19937 rng(3);
    for (int n : {99, 100, 101}) {
        SCOPED_TRACE(n);
        ContaminationModel::ContaminationSegmentation seg;
        seg.findChangepoints(steppedContig(n, n, rng));
        JavaUtil::Random fresh(1216);
        if (n <= 100)
            EXPECT_EQ(seg.generator.nextInt(1000000), fresh.nextInt(1000000));
        else
            EXPECT_NE(seg.generator.nextInt(1000000), fresh.nextInt(1000000));
        if (n == 99) {
            ASSERT_EQ(seg.indexSegments.size(), 1u);
            EXPECT_EQ(seg.indexSegments[0].start, 0);
            EXPECT_EQ(seg.indexSegments[0].end, 99);
        }
    }
}

// A kernel that LAPACK cannot decompose.
class BrokenKernel : public KernelSegmentation<double> {
public:
    double kernel(const double&, const double&) const override { return std::numeric_limits<double>::quiet_NaN(); }
};

TEST(KernelSegmentation, FailedDecompositionEndsTheRun)
{
    BrokenKernel seg;
    try {
        seg.findChangepoints(std::vector<double>(150, 0.5));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Could not perfrom on reduced Kernel matrix.");
    }
}

TEST(Contamination, ThresholdSeriesIsExact)
{
    const double want[] = {0.4,
                           0.36000000000000004,
                           0.32000000000000006,
                           0.2800000000000001,
                           0.24000000000000007,
                           0.20000000000000007,
                           0.16000000000000006,
                           0.12000000000000005,
                           0.08000000000000004,
                           0.04000000000000004,
                           4.163336342344337e-17,
                           -0.03999999999999996};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(contaminationThresholdStep(i), want[i]) << i;
}

TEST(Contamination, NoSitesGiveZeroWithErrorOne)
{
    ContaminationModel::Contamination none({});
    none.fit();
    none.estimateContamination(none);
    EXPECT_EQ(none.contamination, 0.0);
    EXPECT_EQ(none.error, 1.0);
    EXPECT_TRUE(none.segments().empty());
}

TEST(Contamination, DepthFilter)
{
    // Totals 5 (not above min_depth), 20, 30, 40, 200: median 35, mean 72.5,
    // so (17.5, 217.5) keeps 20, 30, 40 and 200.
    std::vector<Site> sites = {site("c", 1, 5, 0), site("c", 2, 20, 0), site("c", 3, 20, 5, 0.1, 5),
                               site("c", 4, 40, 0), site("c", 5, 150, 50)};
    for (Site& s : sites)
        s.total = 0;
    ContaminationModel::filterDepth(sites, 10);
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0].position, 2u);
    EXPECT_EQ(sites[1].total, 30);
    // Even count: the mean of the two middle totals is the median; nothing
    // above min_depth empties the list.
    std::vector<Site> even = {site("c", 1, 20, 0), site("c", 2, 30, 0), site("c", 3, 50, 0), site("c", 4, 60, 0)};
    ContaminationModel::filterDepth(even, 10); // median 40: lower bound 20 drops the 20
    EXPECT_EQ(even.size(), 3u);
    std::vector<Site> shallow = {site("c", 1, 5, 5)};
    ContaminationModel::filterDepth(shallow, 10);
    EXPECT_TRUE(shallow.empty());
}

// Reads of an individual with a planted share c from another one, at sites
// of population frequencies 0.01 to 0.2 on two contigs.
struct Simulation {
    std::vector<Site> tumor, normal;
};

Simulation simulate(double c, int sitesPerContig, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> afDist(0.01, 0.2), unit(0, 1);
    std::poisson_distribution<int> depthDist(60);
    auto genotype = [&](double f) { return (unit(rng) < f ? 1 : 0) + (unit(rng) < f ? 1 : 0); };
    auto pile = [&](const char* contig, uint32_t pos, double f, double altShare) {
        const int depth = depthDist(rng);
        Site s = site(contig, pos, 0, 0, f);
        for (int r = 0; r < depth; ++r) {
            if (unit(rng) < 0.002)
                s.otherAltCount += 1;
            else if (unit(rng) < altShare)
                s.altCount += 1;
            else
                s.refCount += 1;
        }
        return s;
    };
    Simulation out;
    for (const char* contig : {"chr1", "chr2"}) {
        for (int i = 0; i < sitesPerContig; ++i) {
            const double f = afDist(rng);
            const int own = genotype(f), foreign = genotype(f);
            const uint32_t pos = static_cast<uint32_t>(1000 * (i + 1));
            const double error = 0.001;
            const double normalShare = own / 2.0 * (1 - error) + (1 - own / 2.0) * error;
            const double tumorShare = (1 - c) * normalShare + c * foreign / 2.0;
            out.tumor.push_back(pile(contig, pos, f, tumorShare));
            out.normal.push_back(pile(contig, pos, f, normalShare));
        }
    }
    return out;
}

TEST(Contamination, EstimatesPlantedContamination)
{
    for (double planted : {0.02, 0.05}) {
        SCOPED_TRACE(planted);
        Simulation sim = simulate(planted, 1500, 20260 + static_cast<unsigned>(planted * 100));
        ContaminationModel::filterDepth(sim.tumor, 10);
        ContaminationModel::filterDepth(sim.normal, 10);

        ContaminationModel::Contamination tumor(sim.tumor);
        tumor.fit();
        ContaminationModel::Contamination normal(sim.normal);
        normal.fit();
        normal.estimateContamination(tumor);
        EXPECT_NEAR(normal.contamination, planted, 0.2 * planted);

        tumor.estimateContamination(tumor);
        EXPECT_NEAR(tumor.contamination, planted, 0.2 * planted);
        EXPECT_GT(tumor.error, 0.0);
        EXPECT_LT(tumor.error, planted);
    }
}

TEST(Contamination, SameFitOnAPool)
{
    // The kernel rows, the merge costs, the likelihood sums and the four
    // contamination searches run on the pool: every number must match the
    // fit on one thread exactly.
    Simulation sim = simulate(0.05, 1500, 4242);
    ContaminationModel::filterDepth(sim.tumor, 10);
    ContaminationModel::Contamination alone(sim.tumor);
    alone.fit();
    alone.estimateContamination(alone);

    thread_coop pool;
    for (int i = 0; i < 3; ++i)
        pool.addThread();
    ContaminationModel::Contamination shared(sim.tumor);
    shared.pool = &pool;
    shared.fit();
    shared.estimateContamination(shared);
    pool.shutdown();

    ASSERT_FALSE(alone.segmentation.reduced.empty());
    EXPECT_EQ(shared.segmentation.reduced, alone.segmentation.reduced);
    EXPECT_EQ(shared.segmentation.changepoints, alone.segmentation.changepoints);
    ASSERT_EQ(shared.segments().size(), alone.segments().size());
    EXPECT_EQ(shared.minorAlleleFractions, alone.minorAlleleFractions);
    EXPECT_EQ(shared.contamination, alone.contamination);
    EXPECT_EQ(shared.error, alone.error);
}

// The tumor-only estimate of sites whose alt fraction (of ref and alt reads)
// below `low` becomes 0 and above `high` becomes 1, without other bases.
ContaminationModel::Contamination snappedEstimate(std::vector<Site> sites, double low, double high)
{
    for (Site& s : sites) {
        const double a = static_cast<double>(s.altCount) / (s.refCount + s.altCount);
        if (a < low) {
            s.refCount += s.altCount;
            s.altCount = 0;
        } else if (a > high) {
            s.altCount += s.refCount;
            s.refCount = 0;
        }
        s.otherAltCount = 0;
    }
    ContaminationModel::filterDepth(sites, 10);
    ContaminationModel::Contamination c(sites);
    c.fit();
    c.estimateContamination(c);
    return c;
}

TEST(Contamination, NoForeignReadsGiveZeroWithErrorOne)
{
    // A clean sample: every count sits on its own genotype, so every
    // strategy finds no foreign read and the loop runs to its end.
    Simulation sim = simulate(0.0, 600, 5);
    ContaminationModel::Contamination clean = snappedEstimate(sim.normal, 0.25, 0.75);
    EXPECT_EQ(clean.contamination, 0.0);
    EXPECT_EQ(clean.error, 1.0);
}

TEST(Contamination, ZeroFromOneStrategyDoesNotEndTheSearch)
{
    // The homozygous-alt sites carry no reference read at all (an early
    // strategy finds c = 0 with error 0); the hom-ref sites carry foreign alt
    // reads, which a later strategy counts.
    Simulation sim = simulate(0.04, 600, 9);
    ContaminationModel::Contamination tumor = snappedEstimate(sim.tumor, -1, 0.9);
    EXPECT_GT(tumor.contamination, 0.0);
    EXPECT_LT(tumor.error, 1.0);
}

TEST(Contamination, DeepSitesKeepAFiniteLikelihood)
{
    // At a few thousand reads every genotype's binomial probability is far
    // below the smallest double; the sum must still have a finite logarithm
    // and the posteriors must add up to one.
    ContaminationModel::Contamination c({site("chr1", 10, 2000, 2000, 0.1, 20)});
    struct Case {
        int ref, alt;
        double m;
    };
    for (const Case& k : {Case{2000, 2000, 0.1}, Case{4000, 0, 0.3}, Case{0, 4000, 0.5}, Case{3000, 1000, 0.2}}) {
        SCOPED_TRACE(testing::Message() << k.ref << " " << k.alt << " " << k.m);
        const Site deep = site("chr1", 10, k.ref, k.alt, 0.1, 20);
        const double ll = c.siteLogLikelihood(deep, 0.02, k.m);
        EXPECT_TRUE(std::isfinite(ll));
        EXPECT_LT(ll, 0.0);
        double sum = 0;
        for (int g = 0; g < 4; ++g) {
            const double post = c.genotypePosterior(deep, g, 0.02, k.m).second;
            EXPECT_TRUE(post >= 0 && post <= 1) << g;
            sum += post;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // A shallow site: the log-likelihood is the logarithm of the plain sum.
    const Site shallow = site("chr1", 10, 6, 4, 0.1, 0);
    const double f = 0.1, e = c.errorRate, cc = 0.02, m = 0.3;
    const double p[4] = {(1 - cc) * e / 3 + cc * f, (1 - cc) * m + cc * f, (1 - cc) * (1 - m) + cc * f,
                         (1 - cc) * (1 - e) + cc * f};
    const double prior[4] = {(1 - f) * (1 - f), f * (1 - f), f * (1 - f), f * f};
    double plain = 0;
    for (int g = 0; g < 4; ++g)
        plain += prior[g] * 210 * std::pow(p[g], 4) * std::pow(1 - p[g], 6);
    EXPECT_NEAR(c.siteLogLikelihood(shallow, cc, m), std::log(plain), 1e-12);
}

} // namespace
