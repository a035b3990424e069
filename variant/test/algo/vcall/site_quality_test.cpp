/*
 * Checks how a site's QUAL and the fate of its alleles follow from the samples' genotype
 * likelihoods. The first tests cover the prior tables, which logPriors makes per chromosome count
 * and keeps inside the AlleleFrequencyPriors passed in. The others run computeAlleleCounts, which
 * fills an AlleleFrequencyResult, sets the quality and drops an alternate by setting its length to
 * 0. It returns the number of passing alternates, -1 for a site written as reference, or 0 when
 * nothing is to be written. Since a call changes its arguments, the table-driven cases start from
 * fresh ones.
 */
#include "algo/vcall/site_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/AlleleFrequencyPriors.h"
#include "base/Exception.h"

namespace {

// Passed as plain integers for the mode argument, so the values have to agree with those
// computeAlleleCounts expects.
enum { VARIANT = 0, CONFIDENT = 1, ALL = 2, GVCF = 3 };

TEST(LogPriors, CoalescentPriorsPerChromosomeCount)
{
    AlleleFrequencyPriors p;
    p.snpHeterozygosity = 0.5;
    p.indelHeterozygosity = 0.1;
    // Entry k is log10(heterozygosity / k), and entry 0 gets what remains of 1: 0.5 * (1 + 1/2 +
    // 1/3) = 0.917 leaves 0.083. v has to be a reference for the address comparison below to mean
    // anything.
    const std::vector<double>& v = logPriors(p, 3, true);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_DOUBLE_EQ(v[0], std::log10(1 - 0.5 * 11 / 6));
    EXPECT_DOUBLE_EQ(v[1], std::log10(0.5));
    EXPECT_DOUBLE_EQ(v[3], std::log10(0.5 / 3));
    // Kept per count: the same vector comes back.
    EXPECT_EQ(&logPriors(p, 3, true), &v);
    EXPECT_EQ(p.snpLogPriors.size(), 1u);
    EXPECT_TRUE(p.indelLogPriors.empty());
    EXPECT_DOUBLE_EQ(logPriors(p, 3, false)[1], std::log10(0.1));
    EXPECT_EQ(p.indelLogPriors.size(), 1u);
}

// A cohort's sites have every chromosome count up to twice its samples: the
// tables are bounded, and a count whose table was dropped gets the same
// values again.
TEST(LogPriors, TablesAreBoundedAndRemadeAlike)
{
    AlleleFrequencyPriors p;
    // A copy, because the large table requested next pushes this one out. For the same reason big
    // must not be read once count 3 is asked for again.
    const std::vector<double> three = logPriors(p, 3, true);
    const std::vector<double>& big = logPriors(p, 4200000, true);
    EXPECT_EQ(big.size(), 4200001u);
    EXPECT_DOUBLE_EQ(big[4200000], std::log10(0.001 / 4200000));
    EXPECT_EQ(p.snpLogPriors.size(), 1u); // the small table made room
    EXPECT_EQ(logPriors(p, 3, true), three);
    EXPECT_EQ(p.snpLogPriors.size(), 1u);
    // Allele counts 0 to 3 make four values; the tally has to go down when a table is dropped, or
    // the 4200001 values of the large one would still be in it.
    EXPECT_EQ(p.snpLogPriorValues, 4u);
    EXPECT_TRUE(p.indelLogPriors.empty());
}

TEST(LogPriors, HeterozygosityTooHigh)
{
    AlleleFrequencyPriors p;
    p.snpHeterozygosity = 0.5; // 0.5 * (1 + 1/2 + 1/3 + 1/4) > 1
    testing::internal::CaptureStderr();
    try {
        logPriors(p, 4, true);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Error: Invalid sum of priors");
    }
    // The limit is 1 / (1 + 1/2 + 1/3 + 1/4) = 1 / 2.083 = 0.48. It depends on the chromosome
    // count: with three, 0.5 is still accepted.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: The heterozygosity value is set too high, please reduce it to below "
              "0.48\n");
    // Nothing half-made is kept: the next call fails the same way.
    testing::internal::CaptureStderr();
    EXPECT_THROW(logPriors(p, 4, true), RuntimeError);
    testing::internal::GetCapturedStderr();
}

// Points at s without copying it, so s has to outlive the allele, as the string literals used here
// do.
VCFRecord::Allele allele(const char* s)
{
    return {s, static_cast<int32_t>(std::string(s).size())};
}

std::vector<GenotypeLikelihoods> diploids(const std::vector<std::vector<double>>& gls)
{
    std::vector<GenotypeLikelihoods> v;
    for (const auto& gl : gls) {
        v.emplace_back(2);
        v.back().gl = gl;
    }
    return v;
}

// Two alternate alleles: C barely supported, T well.
const std::vector<std::vector<double>> kTwoAlts = {
    {-9, -1, -12, -0.2, -6, -9},
    {-2, 0, -5, -3, -4, -8},
    {-12, -9, -15, -9, -9, -0.1},
};

TEST(ComputeAlleleCounts, EmitModesAndAlleleDropping)
{
    // In the order 0/0 0/1 1/1 0/2 1/2 2/2 the first and third samples favour T (-0.2 at 0/2, -0.1
    // at 2/2) and the second favours C. An emit threshold of 30 lets T alone pass, 0 lets both.
    // want and cKept are separate because a failing C can keep its length without being counted.
    struct Case {
        const char* what;
        int mode;
        bool given;
        double emitConf;
        int want;
        bool cKept;
    } cases[] = {
        {"variant: the weak allele is dropped", VARIANT, false, 30, 1, false},
        {"confident: likewise", CONFIDENT, false, 30, 1, false},
        {"gvcf: nothing is dropped, only passing alleles count", GVCF, false, 30, 1, true},
        {"a given VCF keeps failing alleles", VARIANT, true, 30, 1, true},
        {"both pass a low emit threshold", VARIANT, false, 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlleleFrequencyPriors p;
        AlleleFrequencyResult af;
        VCFRecord::Allele ref = allele("A");
        std::vector<VCFRecord::Allele> alts = {allele("C"), allele("T")};
        double qual = -1;
        int r = computeAlleleCounts(p, af, c.given, ref, alts, diploids(kTwoAlts), qual, c.mode,
                                    30, c.emitConf, 0, true);
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(alts[0].length, c.cKept ? 1 : 0);
        EXPECT_EQ(alts[1].length, 1);
        EXPECT_DOUBLE_EQ(qual, -10 * af.log10PosteriorAC0);
        EXPECT_GT(qual, 30);
        // The coalescent prior table of the SNP heterozygosity, for 6
        // chromosomes.
        EXPECT_EQ(p.snpLogPriors.count(6), 1u);
        EXPECT_TRUE(p.indelLogPriors.empty());
    }
}

TEST(ComputeAlleleCounts, ReferenceSitesAndLowQuality)
{
    // A confident reference site.
    const auto ref3 = diploids({{0, -5, -9}, {0, -6, -10}, {0, -4, -8}});
    // A weak variant: its allele passes, QUAL is about 4.
    const auto weak = diploids({{-3, 0, -3}});
    // qualFromAC0 tells which posterior QUAL comes from: that of no alternate when an allele
    // passes, that of some alternate at a reference site. The threshold 1e9 is out of reach for
    // these samples and so makes the confident site a low one. The weak variant's QUAL of about 4
    // lies between the emit thresholds 3 and 10.
    struct Case {
        const char* what;
        const std::vector<GenotypeLikelihoods>* samples;
        int mode;
        double callConf, emitConf;
        int want;
        bool qualFromAC0;
    } cases[] = {
        {"variant mode writes no reference site", &ref3, VARIANT, 30, 30, 0, false},
        {"gvcf mode writes none here either", &ref3, GVCF, 30, 30, 0, false},
        {"confident mode writes a confident one", &ref3, CONFIDENT, 30, 30, -1, false},
        {"all mode writes it", &ref3, ALL, 30, 30, -1, false},
        {"confident mode drops a low one", &ref3, CONFIDENT, 1e9, 1e9, 0, false},
        {"all mode never drops for low QUAL", &ref3, ALL, 1e9, 1e9, -1, false},
        {"a low variant is not emitted", &weak, VARIANT, 30, 10, 0, true},
        {"unless the emit threshold is met", &weak, VARIANT, 30, 3, 1, true},
        {"or the mode is all", &weak, ALL, 30, 10, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AlleleFrequencyPriors p;
        AlleleFrequencyResult af;
        VCFRecord::Allele ref = allele("A");
        std::vector<VCFRecord::Allele> alts = {allele("G")};
        double qual = -1;
        int r = computeAlleleCounts(p, af, false, ref, alts, *c.samples, qual, c.mode,
                                    c.callConf, c.emitConf, 0, true);
        EXPECT_EQ(r, c.want);
        // Adding 0.0 turns a negative zero into a positive one. The comparison takes the two zeros
        // as equal, so the sign needs its own check.
        EXPECT_DOUBLE_EQ(qual, -10 * (c.qualFromAC0 ? af.log10PosteriorAC0
                                                    : af.log10PosteriorACgt0) + 0.0);
        EXPECT_FALSE(std::signbit(qual));
    }
}

TEST(ComputeAlleleCounts, NoLikelihoods)
{
    AlleleFrequencyPriors p;
    AlleleFrequencyResult af;
    VCFRecord::Allele ref = allele("A");
    std::vector<VCFRecord::Allele> alts = {allele("G")};
    // Three diploid samples with empty likelihoods. Even all mode returns 0 for them, and both
    // QUAL and the allele length stay as they were before the call.
    std::vector<GenotypeLikelihoods> none(3, GenotypeLikelihoods(2));
    double qual = 123;
    EXPECT_EQ(computeAlleleCounts(p, af, false, ref, alts, none, qual, ALL, 30, 30, 0, true), 0);
    EXPECT_EQ(qual, 123);
    EXPECT_EQ(alts[0].length, 1);

    // A flat sample takes no part: with a given VCF the QUAL of no evidence
    // is 0, written 0.00 rather than -0.00.
    none[0].gl = {0, 0, 0};
    EXPECT_EQ(computeAlleleCounts(p, af, true, ref, alts, none, qual, ALL, 30, 30, 0, true), -1);
    // A probability of 1 has log10 0, and -10 times that is -0.0 in floating point, hence the sign
    // check on QUAL.
    EXPECT_EQ(af.log10PosteriorAC0, 0);
    EXPECT_EQ(qual, 0);
    EXPECT_FALSE(std::signbit(qual));
}

TEST(ComputeAlleleCounts, ChoosesTheModel)
{
    VCFRecord::Allele ref = allele("AC");
    const auto two = diploids(kTwoAlts);
    // Priors and alleles are made anew per run, so neither cached tables nor dropped alleles carry
    // over. Model 1 is the multinomial one and 0 the coalescent one, where snp picks the
    // heterozygosity.
    auto run = [&](const std::vector<GenotypeLikelihoods>& s, int model, bool snp) {
        AlleleFrequencyPriors p;
        p.refPseudocount = 10;
        p.snpPseudocount = 0.1;
        p.indelPseudocount = 0.00125;
        AlleleFrequencyResult af;
        // A same-length substitution and a deletion.
        std::vector<VCFRecord::Allele> alts = {allele("GT"), allele("A")};
        double qual;
        computeAlleleCounts(p, af, false, ref, alts, s, qual, GVCF, 30, 30, model, snp);
        return af;
    };
    // Exact equality is right here: the same procedure on the same input gives identical numbers,
    // and a tolerance could hide that another one was chosen.
    auto same = [](const AlleleFrequencyResult& a, const AlleleFrequencyResult& b) {
        return a.log10PosteriorAC0 == b.log10PosteriorAC0 &&
               a.log10LikelihoodACgt0 == b.log10LikelihoodACgt0 &&
               a.log10PAbsent == b.log10PAbsent && a.mleCounts == b.mleCounts;
    };

    // Multinomial: the SNP pseudo-count for the same-length allele, the
    // indel one for the other.
    AlleleFrequencyResult want, swapped;
    multinomial_compute(2, two, {10, 0.1, 0.00125}, want);
    multinomial_compute(2, two, {10, 0.00125, 0.1}, swapped);
    EXPECT_TRUE(same(run(two, 1, true), want));
    // Were both orders to give the same result, the check above could not show which allele got
    // which pseudo-count.
    EXPECT_FALSE(same(want, swapped));

    // Coalescent: the diploid procedure when every sample with data is
    // diploid (a flat sample counts there), the any-ploidy one otherwise.
    auto withFlat = two;
    withFlat.push_back(GenotypeLikelihoods(2));
    withFlat.back().gl.assign(6, 0.0);
    withFlat.push_back(GenotypeLikelihoods(3)); // no data: not counted
    AlleleFrequencyPriors p;
    AlleleFrequencyResult dip, omni;
    // The prior table is for 8 chromosomes: four diploid samples including the flat one, and none
    // from the triploid sample without likelihoods.
    af_diploid::compute(2, withFlat, logPriors(p, 8, false), dip);
    af_omniploid::compute(2, withFlat, logPriors(p, 8, false), omni);
    ASSERT_FALSE(same(dip, omni));
    EXPECT_TRUE(same(run(withFlat, 0, false), dip));

    auto mixed = withFlat;
    // Three alleles at ploidy 3 make 10 genotypes. Lowering index 3, which is 1/1/1, keeps the
    // sample from being flat. It now counts, so the chromosomes rise to 8 + 3 = 11 and the
    // any-ploidy procedure has to be chosen.
    mixed.back().gl.assign(10, 0.0);
    mixed.back().gl[3] = -9;
    AlleleFrequencyResult m;
    af_omniploid::compute(2, mixed, logPriors(p, 11, true), m);
    EXPECT_TRUE(same(run(mixed, 0, true), m));
}

} // namespace
