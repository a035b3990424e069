/*
 * Checks the log10 likelihoods of the ten diploid genotypes that one observed base adds to a
 * running total. The allele weights and a single base are worked out by hand first, then general
 * properties are tested over ranges of bases and qualities. Last, the cached model is held to
 * exact equality with the direct one, which therefore serves as its reference.
 */
#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "algo/onco/tnsnv/SnvQualTables.h"

namespace {

// Genotype indexes in genotypeTable order.
enum { AA, AC, CC, AG, CG, GG, AT, CT, GT, TT };
// A to T are the table indexes 0 to 3 and N is 4, so loops to obs <= N include the unknown base
// and loops to obs < 4 leave it out.
enum : uint8_t { A, C, G, T, N };

TEST(VarAlleleDiploidModel, AlleleWeights)
{
    double first[4][10], second[4][10];
    // Weights are log10 values for a genotype's first and second allele. In a heterozygote with
    // the reference, the reference allele gets 0.8 wherever it stands: in AC it is first for A and
    // second for C. Other genotypes split evenly.
    VarAlleleDiploidModel::setAlleleWeights(first, second, 0.2);
    const double half = std::log10(0.5), ref = std::log10(0.8), alt = std::log10(0.2);
    struct Case {
        int refBase, genotype;
        double first, second;
    } cases[] = {
        {A, AA, half, half}, {A, AC, ref, alt}, {A, CG, half, half}, {A, AT, ref, alt},
        {C, AC, alt, ref},   {C, CT, ref, alt}, {C, CC, half, half}, {T, GT, alt, ref},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(first[c.refBase][c.genotype], c.first, 1e-15) << c.refBase << " " << c.genotype;
        EXPECT_NEAR(second[c.refBase][c.genotype], c.second, 1e-15) << c.refBase << " " << c.genotype;
    }
}

TEST(VarAlleleDiploidModel, OneBaseByHand)
{
    // Reference A, a C of quality 30, heterozygotes with the reference at
    // 0.8; then the same with a substitution rate of 0.03.
    const double e = 1e-3, match = 1 - e, miss = e / 3;
    // Must start at zero, because computeLikelihoods adds to what is there.
    double gl[10] = {};
    VarAlleleDiploidModel(0.2, 0).computeLikelihoods(A, C, 30, gl);
    EXPECT_NEAR(gl[AA], std::log10(miss), 1e-12);
    EXPECT_NEAR(gl[AC], std::log10(0.8 * miss + 0.2 * match), 1e-12);
    EXPECT_NEAR(gl[CC], std::log10(match), 1e-12);
    EXPECT_NEAR(gl[CG], std::log10(0.5 * match + 0.5 * miss), 1e-12);
    EXPECT_NEAR(gl[GT], std::log10(miss), 1e-12);

    const double d = 0.03;
    // An A reads as C either by a base error or by first being substituted, with d/3 for each
    // other base. Substitution dominates here: about 0.0103 against 0.00033 without it. A
    // substituted C can no longer match, hence three misses below.
    const double fromA = (1 - d) * miss + d / 3 * (match + miss + miss);
    const double fromC = (1 - d) * match + d / 3 * (miss + miss + miss);
    double sub[10] = {};
    VarAlleleDiploidModel(0.2, d).computeLikelihoods(A, C, 30, sub);
    EXPECT_NEAR(sub[AA], std::log10(fromA), 1e-12);
    EXPECT_NEAR(sub[AC], std::log10(0.8 * fromA + 0.2 * fromC), 1e-12);
    // It accumulates.
    VarAlleleDiploidModel(0.2, d).computeLikelihoods(A, C, 30, sub);
    EXPECT_NEAR(sub[CC], 2 * std::log10(fromC), 1e-12);
}

TEST(VarAlleleDiploidModel, QualityZeroAddsNothing)
{
    for (double f : {0.5, 0.1})
        for (double d : {0.0, 0.02}) {
            const VarAlleleDiploidModel model(f, d);
            for (uint8_t ref = 0; ref < 4; ++ref)
                for (uint8_t obs = 0; obs <= N; ++obs) {
                    // Quality 0 means an error probability of 1, so a plain log of the match
                    // chance would be minus infinity. The totals must stay at 0 instead, for N as
                    // well.
                    double gl[10] = {};
                    model.computeLikelihoods(ref, obs, 0, gl);
                    for (int g = 0; g < 10; ++g)
                        EXPECT_NEAR(gl[g], 0, 1e-15) << f << " " << d << " " << int(ref) << int(obs) << g;
                }
        }
}

TEST(VarAlleleDiploidModel, NoSubstitutionGivesTheBaseLikelihoodToHomozygotes)
{
    const VarAlleleDiploidModel model(0.3, 0);
    const int hom[4] = {AA, CC, GG, TT};
    // Starts at 1 because quality 0 follows its own rule, and ends at the largest value a uint8_t
    // holds.
    for (int q : {1, 13, 30, 60, 255})
        for (uint8_t ref = 0; ref < 4; ++ref)
            for (uint8_t obs = 0; obs < 4; ++obs) {
                double gl[10] = {};
                model.computeLikelihoods(ref, obs, static_cast<uint8_t>(q), gl);
                const double e = std::pow(10.0, -q / 10.0);
                for (int s = 0; s < 4; ++s) {
                    // The second form is log10(e / 3). Both alleles are the same, so neither the
                    // reference nor the fraction 0.3 may matter.
                    const double expect = s == obs ? std::log10(1 - e) : -q / 10.0 - std::log10(3.0);
                    EXPECT_NEAR(gl[hom[s]], expect, 1e-12) << q << " " << int(ref) << int(obs) << s;
                }
            }
}

TEST(VarAlleleDiploidModelWithCache, EqualsTheDirectModelEverywhere)
{
    VarAlleleDiploidModelWithCache cached;
    for (auto [f, d] : {std::pair{0.5, 0.0}, {0.03, 0.0}, {0.2, 0.01}}) {
        // The same object is rebuilt for each pair, so values left from the previous parameters
        // would show up as differences.
        cached.buildCache(f, d);
        const VarAlleleDiploidModel direct(f, d);
        for (uint8_t ref = 0; ref < 4; ++ref)
            for (uint8_t obs = 0; obs < 4; ++obs)
                for (int q = 0; q < 256; ++q) {
                    // Nonzero starting values reveal a cache that overwrites the totals instead of
                    // adding to them.
                    double a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                    cached.computeLikelihoods(ref, obs, static_cast<uint8_t>(q), a);
                    direct.computeLikelihoods(ref, obs, static_cast<uint8_t>(q), b);
                    for (int g = 0; g < 10; ++g)
                        ASSERT_EQ(a[g], b[g]) << f << " " << d << " " << int(ref) << int(obs) << q << " " << g;
                }
    }
}

} // namespace
