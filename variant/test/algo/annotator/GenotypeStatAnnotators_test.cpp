/*
 * Checks the INFO values derived from genotypes: allele counts and frequencies, GQ and no-call
 * statistics, inbreeding coefficients and excess heterozygosity. The annotator tests fill a Site
 * with calls, and with likelihoods where needed, run one annotator on its record and context, and
 * compare the text left in INFO, where "-" stands for a value that is not there. The inbreeding
 * tests build larger sites through Cohort and take the expected p-value from excessHetOracle,
 * which sums the distribution term by term, independently of excessHetPValue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/annotator/AlleleCountAnnotator.h"
#include "algo/annotator/GQStatAnnotator.h"
#include "algo/annotator/InbreedingAnnotator.h"
#include "annotator_fixture.h"

using annotest::makeAnnotator;
using annotest::Site;

namespace {

TEST(AlleleCountAnnotator, SkipsDroppedAllelesAndCapsMleFrequency)
{
    Site site("A", {"C", "", "G"}, 3);
    // Counts are indexed by allele with the reference first, so index 2 is the dropped allele. AN
    // is 2 + 2 + 1 = 5; C is seen twice and G once.
    site.call(0, {1, 1, 0, 0});
    site.call(1, {0, 1, 0, 1});
    site.call(2, {1}, 1); // haploid reference call: counts in AN
    site.af.mleCounts = {1, 7, 9};
    auto a = makeAnnotator<AlleleCountAnnotator>({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("AN"), "5");
    EXPECT_EQ(site.info("AC"), "2,1");
    EXPECT_EQ(site.info("AF"), "0.4,0.2");
    // The dropped allele's 7 appears in neither list. MLEAF divides by AN: 1 / 5 = 0.2, while 9 /
    // 5 would exceed 1 and is capped.
    EXPECT_EQ(site.info("MLEAC"), "1,9");
    EXPECT_EQ(site.info("MLEAF"), "0.2,1");
}

TEST(AlleleCountAnnotator, WritesNothingWithoutCalledSamplesOrAlternates)
{
    auto a = makeAnnotator<AlleleCountAnnotator>({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    Site noData("A", {"C"}, 2);
    // An MLE count is present, so the empty result comes from the lack of calls and not from
    // missing input.
    noData.af.mleCounts = {1};
    a->annotate(noData.rec, noData.ctx);
    EXPECT_TRUE(noData.rec.info.empty());

    Site noAlts("A", {}, 1);
    // Two reference alleles are called, yet not even AN is written without an alternate.
    noAlts.call(0, {2});
    a->annotate(noAlts.rec, noAlts.ctx);
    EXPECT_TRUE(noAlts.rec.info.empty());
}

TEST(AlleleCountAnnotator, WritesOnlyEnabledNames)
{
    Site site("A", {"C"}, 1);
    site.call(0, {1, 1});
    site.af.mleCounts = {1};
    auto a = makeAnnotator<AlleleCountAnnotator>({"AC"});
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("AC"), "1");
    // The site has data for the other four values too, so the size check catches a write that
    // ignores the enabled names.
    EXPECT_EQ(site.rec.info.size(), 1u);
}

TEST(GQStatAnnotator, CountsNoCallsAndCopiesGqStatistics)
{
    auto a = makeAnnotator<GQStatAnnotator>({"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"});
    Site site("A", {"C"}, 3);
    site.call(0, {1, 1});
    site.call(2, {2, 0});
    site.ctx.gqMean = 42.125;
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("NCC"), "1");
    // 42.125 is exact in binary, so rounding to two decimals is a true tie and goes to the even
    // digit.
    EXPECT_EQ(site.info("GQ_MEAN"), "42.12");
    EXPECT_EQ(site.info("GQ_STDDEV"), "-"); // NaN for a single value
    EXPECT_EQ(site.info("CCC"), "-");

    Site all("A", {"C"}, 2);
    all.call(0, {1, 1});
    all.call(1, {1, 1});
    all.ctx.gqStdDev = 3.5;
    a->annotate(all.rec, all.ctx);
    EXPECT_EQ(all.info("NCC"), "0");
    EXPECT_EQ(all.info("GQ_STDDEV"), "3.50");
}

// Diploid likelihoods that all but certainly give genotype (a, b).
std::vector<double> sharp(int alleles, int a, int b)
{
    std::vector<double> gl(alleles * (alleles + 1) / 2, -30.0);
    // VCF genotype order needs a <= b: (1, 2) is entry 2 * 3 / 2 + 1 = 4 of the 6 for three
    // alleles. Swapped arguments would mark another genotype, as (2, 1) gives entry 3, which is
    // (0, 2).
    gl[b * (b + 1) / 2 + a] = 0;
    return gl;
}

// n samples per genotype, likelihoods and calls agreeing.
struct Cohort {
    struct Group {
        int a, b, n;
    };
    Cohort(const std::string& ref, std::vector<std::string> alts, std::vector<Group> groups)
    {
        int total = 0;
        for (const Group& g : groups)
            total += g.n;
        site = std::make_unique<Site>(ref, std::move(alts), total);
        // Dropped alternates count here as well, so Group indices and likelihood sizes follow the
        // site's full allele list.
        const int alleles = static_cast<int>(site->alts.size()) + 1;
        int s = 0;
        for (const Group& g : groups) {
            for (int k = 0; k < g.n; k++, s++) {
                std::vector<int32_t> counts(alleles, 0);
                counts[g.a]++;
                counts[g.b]++;
                site->call(s, counts);
                site->gls[s].gl = sharp(alleles, g.a, g.b);
            }
        }
    }
    std::unique_ptr<Site> site;
};

// Levene's exact distribution of heterozygote counts given the allele
// counts, summed as a one-sided mid-p value.
double excessHetOracle(int homRef, int het, int homVar)
{
    const int n = homRef + het + homVar;
    // nA is the count of the rarer allele. Taking the smaller homozygote class makes the result
    // the same when homRef and homVar are swapped, and nA <= nB keeps aa and bb from going
    // negative.
    const int nA = 2 * std::min(homRef, homVar) + het, nB = 2 * n - nA;
    auto logP = [&](int k) {
        const int aa = (nA - k) / 2, bb = (nB - k) / 2;
        // Log-gamma stands in for the factorials, which overflow a double above 170! while the
        // cases reach 100000 samples.
        return std::lgamma(n + 1.0) - std::lgamma(aa + 1.0) - std::lgamma(k + 1.0) -
               std::lgamma(bb + 1.0) + k * std::log(2.0) + std::lgamma(nA + 1.0) +
               std::lgamma(nB + 1.0) - std::lgamma(2.0 * n + 1);
    };
    double all = 0, tail = 0;
    // Heterozygotes use up one rare allele each and the rest pair up, so k has the parity of nA.
    // For 3, 4, 3 it runs over 0, 2, ..., 10.
    for (int k = nA % 2; k <= nA; k += 2) {
        const double p = std::exp(logP(k));
        all += p;
        // The observed count enters with half its probability, larger counts in full. For 1, 1, 0
        // the only possible k is 1, which gives 0.5.
        if (k == het)
            tail += p / 2;
        else if (k > het)
            tail += p;
    }
    return tail / all;
}

TEST(InbreedingAnnotator, ExcessHetMatchesTheExactDistribution)
{
    const struct {
        int homRef, het, homVar;
    } cases[] = {{3, 4, 3},
                 {50, 40, 10},
                 {0, 10, 0},
                 {9, 0, 1},
                 {1, 1, 0},
                 {5, 20, 75},
                 {30, 0, 30},
                 {10, 80, 10},
                 // Tens of thousands of samples: excess and deficit.
                 {30000, 52000, 18000},
                 {30000, 40000, 30000}};
    for (const auto& c : cases) {
        const double want = excessHetOracle(c.homRef, c.het, c.homVar);
        // The tolerance is relative because the strong excess cases have tiny p-values, which an
        // absolute bound would let pass even as 0.
        EXPECT_NEAR(excessHetPValue(c.homRef, c.het, c.homVar), want, 1e-9 * want)
            << c.homRef << "," << c.het << "," << c.homVar;
    }
    // No rare homozygote and no heterozygote: nothing to test.
    EXPECT_EQ(excessHetPValue(10, 0, 0), 0.5);
    // A single rare allele can only sit in a heterozygote, so the one possible outcome has
    // probability 1 and counts half.
    EXPECT_EQ(excessHetPValue(0, 1, 7), 0.5);
}

TEST(InbreedingAnnotator, TenDiploidSamplesGiveTheCoefficients)
{
    auto a =
        makeAnnotator<InbreedingAnnotator>({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    // Both alleles have frequency 0.5, so 2 * 0.5 * 0.5 * 10 = 5 heterozygotes are expected and F
    // = 1 - 4 / 5 = 0.2.
    Cohort ten("A", {"C"}, {{0, 0, 3}, {0, 1, 4}, {1, 1, 3}});
    a->annotate(ten.site->rec, ten.site->ctx);
    EXPECT_EQ(ten.site->info("InbreedingCoeff"), "0.2000");
    EXPECT_EQ(ten.site->info("AS_InbreedingCoeff"), "0.2000");
    char want[32];
    snprintf(want, sizeof want, "%.4f", -10 * std::log10(excessHetOracle(3, 4, 3)));
    EXPECT_EQ(ten.site->info("ExcessHet"), want);

    // One sample fewer suppresses both coefficients, while ExcessHet has no such minimum.
    Cohort nine("A", {"C"}, {{0, 0, 3}, {0, 1, 3}, {1, 1, 3}});
    a->annotate(nine.site->rec, nine.site->ctx);
    EXPECT_EQ(nine.site->info("InbreedingCoeff"), "-");
    EXPECT_EQ(nine.site->info("AS_InbreedingCoeff"), "-");
    EXPECT_NE(nine.site->info("ExcessHet"), "-");

    Cohort homRef("A", {"C"}, {{0, 0, 10}});
    a->annotate(homRef.site->rec, homRef.site->ctx);
    // With no alternate allele the p-value is 0.5, and -10 * log10(0.5) = 3.0103.
    EXPECT_EQ(homRef.site->info("ExcessHet"), "3.0103");
}

TEST(InbreedingAnnotator, IgnoresNonDiploidSamplesAndReferenceSites)
{
    auto a = makeAnnotator<InbreedingAnnotator>({"InbreedingCoeff", "ExcessHet"});
    Cohort cohort("A", {"C"}, {{0, 0, 3}, {0, 1, 4}, {1, 1, 3}, {0, 0, 2}});
    // The last two samples become haploid and triploid: nothing changes.
    Site& site = *cohort.site;
    // The likelihoods must shrink or grow with the ploidy: two entries for one copy, four for
    // three. Counted as diploid reference samples, these two would raise F to about 0.314.
    site.call(10, {1, 0}, 1);
    site.gls[10].gl = {0, -30};
    site.call(11, {0, 3}, 3);
    site.gls[11].gl = {-30, -30, -30, 0};
    a->annotate(site.rec, site.ctx);
    EXPECT_EQ(site.info("InbreedingCoeff"), "0.2000");

    // Cleared first, so that values from the run above cannot hide whether the reference site
    // writes any.
    site.rec.info.clear();
    site.ctx.variantType = 0;
    a->annotate(site.rec, site.ctx);
    EXPECT_TRUE(site.rec.info.empty());
}

TEST(InbreedingAnnotator, TwoDifferentAlternatesCountAsHomVar)
{
    auto a = makeAnnotator<InbreedingAnnotator>({"InbreedingCoeff", "ExcessHet"});
    Cohort cohort("A", {"C", "G"}, {{0, 0, 9}, {1, 2, 1}});
    a->annotate(cohort.site->rec, cohort.site->ctx);
    // No expected heterozygotes at all: F = 1.
    EXPECT_EQ(cohort.site->info("InbreedingCoeff"), "1.0000");
    char want[32];
    // The C/G sample carries no reference allele and is counted as homVar. The mid-p value is then
    // 37/38, or 0.1158 as written; counted as a heterozygote it would be 0.5, or 3.0103.
    snprintf(want, sizeof want, "%.4f", -10 * std::log10(excessHetOracle(9, 0, 1)));
    EXPECT_EQ(cohort.site->info("ExcessHet"), want);
}

TEST(InbreedingAnnotator, DroppedAllelesLeaveTheLikelihoodsOfTheKeptOnes)
{
    auto a =
        makeAnnotator<InbreedingAnnotator>({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    // Eleven samples, enough for the coefficients, with each genotype in ascending allele order as
    // sharp() needs.
    const std::vector<Cohort::Group> groups = {
        {0, 0, 4}, {0, 1, 2}, {1, 2, 1}, {0, 2, 3}, {2, 2, 1}};
    Cohort kept("A", {"C", "G"}, groups);
    a->annotate(kept.site->rec, kept.site->ctx);

    // The same calls with a dropped allele between C and G.
    std::vector<Cohort::Group> shifted = groups;
    // G moves from index 2 to 3. Its likelihoods with the reference, C and itself move from
    // entries 3, 4, 5 to 6, 7, 9, so the annotator has to pick them by allele and not by position.
    for (Cohort::Group& g : shifted) {
        g.a = g.a == 2 ? 3 : g.a;
        g.b = g.b == 2 ? 3 : g.b;
    }
    Cohort dropped("A", {"C", "", "G"}, shifted);
    a->annotate(dropped.site->rec, dropped.site->ctx);
    for (const char* key : {"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"}) {
        // Without this check two missing values would compare equal and pass.
        EXPECT_NE(kept.site->info(key), "-") << key;
        EXPECT_EQ(dropped.site->info(key), kept.site->info(key)) << key;
    }
    const std::string perAllele = kept.site->info("AS_InbreedingCoeff");
    // One comma means two values: the dropped allele gets no placeholder.
    EXPECT_EQ(std::count(perAllele.begin(), perAllele.end(), ','), 1);
}

} // namespace
