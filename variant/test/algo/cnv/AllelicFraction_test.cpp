/*
 * Checks the allele-fraction model from raw read counts to fitted parameters. Sites go into
 * inputSites, groupSitesByContig orders them into sites, and prepareSites builds one pseudo target
 * and one cached minor fraction per site. That order matters because the later lists share the
 * index of sites. setSegments then gives fitModel its index ranges into sites, while segmentSNPs
 * finds the ranges itself. prepareSites also restarts the shared tie breaker, which makes results
 * independent of what ran earlier. Likelihoods are compared with closed formulas, fits with data
 * simulated from a fixed seed.
 */
#include "algo/cnv/AllelicFraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/Segments.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"

namespace {

// One contig:position string per site, so a single comparison covers the contig order and the
// order within a contig.
std::vector<std::string> contigsOf(const std::vector<HetPileup>& sites)
{
    std::vector<std::string> out;
    for (const HetPileup& s : sites)
        out.push_back(s.contig + ":" + std::to_string(s.position));
    return out;
}

TEST(AllelicFraction, GroupsSitesByContigInByteOrderKeepingInputOrder)
{
    AllelicFraction af;
    af.inputSites = {{"chr2", 50, 3, 4}, {"chr2", 10, 5, 5}, {"chr10", 7, 2, 9},
                     {"chr1", 300, 6, 6}, {"chr1", 200, 8, 1}};
    af.groupSitesByContig();
    EXPECT_EQ(af.contigRuns, (std::vector<std::string>{"chr2", "chr10", "chr1"}));
    // Bytes decide: chr10 sorts before chr2 because '1' is less than '2'. contigRuns keeps the
    // order of first appearance instead, and 300 stays ahead of 200 within chr1.
    EXPECT_EQ(af.sortedContigs, (std::vector<std::string>{"chr1", "chr10", "chr2"}));
    EXPECT_EQ(contigsOf(af.sites),
              (std::vector<std::string>{"chr1:300", "chr1:200", "chr10:7", "chr2:50", "chr2:10"}));

    af.prepareSites();
    ASSERT_EQ(af.pseudoTargets.size(), 5u);
    EXPECT_EQ(af.pseudoTargets[0].name, "chr1_300");
    EXPECT_EQ(af.pseudoTargets[0].contig, "chr1");
    EXPECT_EQ(af.pseudoTargets[0].start, 300u);
    EXPECT_EQ(af.pseudoTargets[0].end, 301u);
    EXPECT_EQ(af.pseudoTargets[4].name, "chr2_10");
    ASSERT_EQ(af.siteFractionCache.size(), 5u);
    for (double f : af.siteFractionCache) {
        EXPECT_GE(f, 0);
        EXPECT_LE(f, 0.5);
    }
    // The cache answers at its own bias.
    EXPECT_EQ(af.siteMinorFractions(1.0), af.siteFractionCache);

    AllelicFraction empty;
    empty.groupSitesByContig();
    empty.prepareSites();
    EXPECT_TRUE(empty.sites.empty());
    EXPECT_TRUE(empty.pseudoTargets.empty());
    EXPECT_TRUE(empty.siteFractionCache.empty());
}

TEST(AllelicFraction, TieBreakerIsTheSeededLinearCongruentialGenerator)
{
    AllelicFraction af;
    alleleFractionTieBreaker().nextBoolean(); // whatever ran before
    af.prepareSites();
    // java.util.Random xors its seed with the multiplier, and 42 ^ 25214903917 = 25214903879, so
    // this is the state after seeding with 42.
    uint64_t s = 25214903879ULL;
    for (int i = 0; i < 64; ++i) {
        // The product may wrap at 64 bits without harm, as the mask keeps the low 48; nextBoolean
        // is the top one of those, bit 47.
        s = (s * 25214903917ULL + 11) & ((uint64_t{1} << 48) - 1);
        EXPECT_EQ(alleleFractionTieBreaker().nextBoolean(), ((s >> 47) & 1) != 0) << "draw " << i;
    }
}

TEST(AllelicFraction, SiteLikelihoodAtUnitBiasIsTheBinomialMixture)
{
    struct Case {
        int a, r;
        double f;
    };
    for (const Case& c : std::vector<Case>{{3, 7, 0.3}, {7, 3, 0.3}, {0, 12, 0.1}, {12, 0, 0.45},
                                           {20, 20, 0.5}, {1, 50, 0.02}, {0, 5, 0.0}}) {
        // Either allele may be the minor one, so the two orientations are added. The case {0, 5,
        // 0.0} relies on pow(0, 0) being 1: the sum is 1 * 1 + 1 * 0 and its logarithm 0, not a
        // NaN.
        const double expected =
            std::log(std::pow(c.f, c.a) * std::pow(1 - c.f, c.r) + std::pow(1 - c.f, c.a) * std::pow(c.f, c.r));
        EXPECT_NEAR(hetSiteLogLikelihood(c.a, c.r, 1.0, c.f), expected, 1e-9) << c.a << " " << c.r << " " << c.f;
    }
    // A bias above 1 favours reference reads: 7 alternate of 10 is likelier
    // as a 0.5 fraction than without bias.
    EXPECT_GT(hetSiteLogLikelihood(3, 7, 2.0, 0.5), hetSiteLogLikelihood(3, 7, 1.0, 0.5));
}

TEST(AllelicFraction, SiteFractionsMaximiseTheSiteLikelihood)
{
    AllelicFraction af;
    af.inputSites = {{"c", 1, 7, 3}, {"c", 2, 3, 7}, {"c", 3, 10, 0}, {"c", 4, 5, 5}};
    af.groupSitesByContig();
    af.prepareSites();
    const std::vector<double> f = af.siteMinorFractions(1.0);
    // The mixture's maximum for 3 of 10 lies at 0.3181, either way round.
    EXPECT_NEAR(f[0], 0.3181, 0.002);
    EXPECT_NEAR(f[1], 0.3181, 0.002);
    // With one allele unseen the likelihood (1 - f)^10 + f^10 only falls as f grows from 0 to 0.5,
    // so the maximum sits at the lower edge.
    EXPECT_LT(f[2], 0.01);
    EXPECT_NEAR(f[3], 0.5, 0.01);
    // Another bias is computed, not taken from the cache.
    const std::vector<double> biased = af.siteMinorFractions(2.0);
    EXPECT_NE(biased[0], f[0]);
}

TEST(AllelicFraction, InitialSegmentFractions)
{
    AllelicFraction af;
    af.inputSites = {{"c", 1, 5, 5}, {"c", 2, 0, 10}, {"c", 3, 10, 0}};
    af.groupSitesByContig();
    // Half-open index ranges into sites; {1, 1} is an empty segment.
    af.setSegments({{0, 1}, {1, 1}, {1, 3}});
    af.initSegmentFractions();
    ASSERT_EQ(af.segmentFractions.size(), 3u);
    // Balanced reads: half of them minor.
    EXPECT_DOUBLE_EQ(af.segmentFractions[0], 0.5);
    // No sites.
    EXPECT_DOUBLE_EQ(af.segmentFractions[1], 0.5);
    // One allele only at either site: almost no minor reads.
    const double p = std::pow(0.5, 11);
    // Minor reads plus 1 over reads plus 2. Each one-sided site adds its 10 reads weighted by
    // 2^-11, giving about 1.0098 / 22 = 0.0459; with no reads the same formula gives 1 / 2.
    EXPECT_NEAR(af.segmentFractions[2], (10 * p + 10 * p + 1) / 22, 1e-12);
}

// Sites drawn with a fixed seed: minor fraction 0.3 in the first segment,
// 0.5 in the second, reference reads favoured by a bias near 1.1.
void simulate(AllelicFraction& af)
{
    std::mt19937 rng(112);
    // Shape 121 and scale 1/110 give a mean of 1.1 and a variance of 121 / 110^2 = 0.01.
    std::gamma_distribution<double> bias(121, 1.0 / 110);
    for (int seg = 0; seg < 2; ++seg) {
        const double minor = seg == 0 ? 0.3 : 0.5;
        for (int i = 0; i < 60; ++i) {
            const double phi = (rng() & 1) ? minor : 1 - minor;
            const double lambda = bias(rng);
            // The bias scales the reference share: phi 0.5 with lambda 1.1 gives an alternate
            // share of 0.5 / 1.05 = 0.476.
            const double pAlt = phi / (phi + lambda * (1 - phi));
            const int n = 30 + static_cast<int>(rng() % 40);
            int a = 0;
            for (int k = 0; k < n; ++k)
                a += std::generate_canonical<double, 53>(rng) < pAlt;
            af.inputSites.push_back({"c", static_cast<uint32_t>(seg * 1000 + i), n - a, a});
        }
    }
    af.groupSitesByContig();
    af.prepareSites();
    af.setSegments({{0, 60}, {60, 120}});
}

TEST(AllelicFraction, FitModelFindsTheSegmentFractionsAndRepeatsExactly)
{
    AllelicFraction af;
    simulate(af);
    const double first = af.fitModel();
    ASSERT_EQ(af.segmentFractions.size(), 2u);
    EXPECT_NEAR(af.segmentFractions[0], 0.3, 0.04);
    EXPECT_NEAR(af.segmentFractions[1], 0.5, 0.04);
    EXPECT_NEAR(af.meanBias, 1.1, 0.15);
    EXPECT_GT(af.biasVariance, 0);
    EXPECT_LE(af.biasVariance, 1);
    EXPECT_GE(af.outlierProbability, 0);
    EXPECT_LE(af.outlierProbability, 0.1);
    EXPECT_TRUE(std::isfinite(first));
    // The returned value belongs to the fitted parameters, and not to some earlier step of the
    // search.
    EXPECT_DOUBLE_EQ(first, af.logLikelihood(af.meanBias, af.biasVariance, af.outlierProbability));

    const std::vector<double> fractions = af.segmentFractions;
    const double mu = af.meanBias, var = af.biasVariance, pi = af.outlierProbability;
    // Exact equality holds only if the fit restarts from fixed values and not from the parameters
    // the first call left behind.
    EXPECT_EQ(af.fitModel(), first);
    EXPECT_EQ(af.segmentFractions, fractions);
    EXPECT_EQ(af.meanBias, mu);
    EXPECT_EQ(af.biasVariance, var);
    EXPECT_EQ(af.outlierProbability, pi);
}

TEST(AllelicFraction, NoSegmentsGiveZeroLikelihood)
{
    AllelicFraction af;
    af.inputSites = {{"c", 1, 5, 5}};
    af.groupSitesByContig();
    af.prepareSites();
    EXPECT_EQ(af.logLikelihood(1.0, 0.1, 0.01), 0);
    EXPECT_EQ(af.fitModel(), 0);
    EXPECT_TRUE(af.segmentFractions.empty());
    // A segment without sites adds nothing either.
    af.setSegments({{0, 0}});
    af.initSegmentFractions();
    EXPECT_EQ(af.segmentLogLikelihood(0, 1.0, 0.1, 0.01, 0.3), 0);
}

} // namespace

namespace {

// Two stretches of sites of one contig, minor fractions near 0.5 then near
// 0.2, read counts drawn with a fixed seed.
void twoLevelSites(AllelicFraction& af, int n)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 2 * n; ++i) {
        std::binomial_distribution<int> alt(60, i < n ? 0.5 : 0.2);
        // Kept within 1 to 59 of the 60 reads, so that each allele has at least one read at a
        // site.
        const int a = std::max(1, std::min(59, alt(rng)));
        af.inputSites.push_back({"chr1", uint32_t(1000 + i * 100), 60 - a, a});
    }
    af.groupSitesByContig();
    af.prepareSites();
}

} // namespace

TEST(AllelicFraction, SnpPassesStopOnceTheBoundariesRepeat)
{
    // One iteration: one pass at the initial bias, no fit.
    AllelicFraction once;
    twoLevelSites(once, 40);
    once.meanBias = 1.0;
    once.segmentSNPs(1);
    EXPECT_EQ(once.passes(), 1);
    EXPECT_EQ(once.meanBias, 1.0);
    EXPECT_TRUE(once.segments().empty());
    ASSERT_NE(once.snpSegmentation(), nullptr);
    ASSERT_EQ(once.boundaryHistory().size(), 1u);
    // Inner boundaries only: the cut after site 39 is listed and the end at 80 is not.
    EXPECT_EQ(once.boundaryHistory()[0], std::vector<int32_t>{40});

    // The second pass repeats the first: one more pass, then stop.
    AllelicFraction af;
    twoLevelSites(af, 40);
    af.segmentSNPs(25);
    ASSERT_EQ(af.boundaryHistory().size(), 2u);
    EXPECT_EQ(af.boundaryHistory()[1], af.boundaryHistory()[0]);
    EXPECT_EQ(af.passes(), 3);
    EXPECT_EQ(af.segments().size(), 2u); // the fit ran over the first pass
    const SegmentList& list = af.snpSegmentation()->segments();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->end, 40);

    EXPECT_THROW(af.segmentSNPs(0), InvalidArgument);
}

TEST(AllelicFraction, SnpSegmentationKeepsEverySite)
{
    AllelicFraction none;
    EXPECT_THROW(none.segmentSites(), RuntimeError);
    // Sites that lost their minor allele (fraction 0) are segmented on the
    // fractions themselves: none is dropped, and they form their own
    // segment.
    AllelicFraction af;
    twoLevelSites(af, 20);
    // The second stretch of 20 is overwritten in the cache after prepareSites, which fills the
    // cache from the read counts.
    for (size_t i = 20; i < 40; ++i)
        af.siteFractionCache[i] = 0;
    af.segmentSites();
    const SegmentList& list = af.snpSegmentation()->segments();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back()->end, static_cast<int32_t>(af.sites.size()));
    EXPECT_EQ(af.snpSegmentation()->values().size(), af.sites.size());
    bool cutAt20 = false;
    for (const auto& seg : list)
        cutAt20 = cutAt20 || seg->end == 20;
    EXPECT_TRUE(cutAt20);
    // The stored value is still the plain fraction 0, so nothing was transformed or nudged away
    // from zero.
    EXPECT_EQ(af.snpSegmentation()->values()[25], 0);
}
