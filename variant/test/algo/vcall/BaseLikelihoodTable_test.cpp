#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/vcall/BaseLikelihoodTable.h"
#include "base/Exception.h"

namespace {

// Tables are large (80 MB for ploidy 2): build each ploidy once.
const BaseLikelihoodTable& table(int ploidy)
{
    static BaseLikelihoodTable tables[5];
    BaseLikelihoodTable& t = tables[ploidy];
    if (t.width() == 0)
        t.init(ploidy);
    return t;
}

enum { A, C, G, T };

TEST(BaseLikelihoodTable, GenotypeCountsAndWidths)
{
    struct Case {
        int ploidy;
        int64_t genotypes;
        int width;
    };
    for (const Case& c : {Case{1, 4, 4}, Case{2, 10, 10}, Case{3, 20, 20}, Case{4, 35, 36}}) {
        EXPECT_EQ(BaseLikelihoodTable::genotypeCount(c.ploidy), c.genotypes) << c.ploidy;
        EXPECT_EQ(table(c.ploidy).width(), c.width) << c.ploidy;
        // The pad of an odd count stays zero, so whole entries can be added.
        for (int q : {0, 17, 40})
            for (int b = 0; b < 4; b++)
                for (int g = static_cast<int>(c.genotypes); g < c.width; g++)
                    EXPECT_EQ(table(c.ploidy).single(q, b)[g], 0.0);
    }
}

TEST(BaseLikelihoodTable, HaploidEntriesAreTheBaseErrorModel)
{
    for (int q : {1, 10, 30, 60, 93, 255}) {
        const double e = std::pow(10.0, -q / 10.0);
        for (int b = 0; b < 4; b++) {
            const double* v = table(1).single(q, b);
            for (int g = 0; g < 4; g++)
                EXPECT_NEAR(v[g], g == b ? std::log10(1 - e) : std::log10(e / 3), 1e-12) << q << " " << b << " " << g;
        }
    }
}

TEST(BaseLikelihoodTable, TriploidMixesTheCopies)
{
    // Genotype AAC (index 1: A A C) of an observed C at q 20.
    const double e = 0.01;
    const double* v = table(3).single(20, C);
    EXPECT_NEAR(v[1], std::log10((2 * (e / 3) + (1 - e)) / 3), 1e-12);
    EXPECT_NEAR(v[0], std::log10(e / 3), 1e-12); // AAA
}

TEST(BaseLikelihoodTable, DiploidOrderFollowsTheCopiesOfTheReadBase)
{
    // AA AC CC AG CG GG AT CT GT TT
    const double* v = table(2).single(30, A);
    const std::vector<int> withA = {1, 3, 6}, withoutA = {2, 4, 5, 7, 8, 9};
    for (int g : withA) {
        EXPECT_LT(v[g], v[0]);
        for (int h : withoutA)
            EXPECT_GT(v[g], v[h]);
    }
    for (int g : withA)
        EXPECT_DOUBLE_EQ(v[g], v[withA[0]]);
    for (int h : withoutA)
        EXPECT_DOUBLE_EQ(v[h], v[withoutA[0]]);
    // Hom-ref and hom-alt from the definition, with the fragment error rate.
    const double e = 1e-3, f = 1e-4;
    auto p = [&](int a) {
        double s = 0;
        for (int x = 0; x < 4; x++)
            s += (x == a ? 1 - f : f / 3) * (x == A ? 1 - e : e / 3);
        return s;
    };
    EXPECT_NEAR(v[0], std::log10(2 * p(A)) - std::log10(2.0), 1e-12);
    EXPECT_NEAR(v[2], std::log10(2 * p(C)) - std::log10(2.0), 1e-12);
}

TEST(BaseLikelihoodTable, QualityZeroCarriesNoWeight)
{
    for (int p : {1, 2, 3})
        for (int b = 0; b < 4; b++)
            for (int g = 0; g < table(p).width(); g++)
                EXPECT_EQ(table(p).single(0, b)[g], 0.0) << p << " " << b;
    for (int b1 = 0; b1 < 4; b1++)
        for (int b2 = 0; b2 < 4; b2++)
            for (int g = 0; g < 10; g++)
                EXPECT_EQ(table(2).pair(0, 0, b1, b2)[g], 0.0);
}

TEST(BaseLikelihoodTable, PairsOfMates)
{
    const BaseLikelihoodTable& t = table(2);
    for (int q : {5, 20, 41, 255}) {
        for (int b = 0; b < 4; b++) {
            for (int x = 0; x < 4; x++) {
                for (int g = 0; g < 10; g++) {
                    // A mate of quality 0 adds nothing to the other.
                    EXPECT_EQ(t.pair(q, 0, b, x)[g], t.single(q, b)[g]);
                    EXPECT_EQ(t.pair(0, q, x, b)[g], t.single(q, b)[g]);
                    // Either mate may come first.
                    EXPECT_EQ(t.pair(q, 33, b, x)[g], t.pair(33, q, x, b)[g]);
                }
            }
        }
    }
    // Two agreeing mates weigh more than one; two disagreeing ones read one
    // fragment, so one of them erred whatever the genotype of their bases.
    const double* agree = t.pair(30, 30, G, G);
    const double* one = t.single(30, G);
    EXPECT_LT(agree[2], one[2]); // CC
    const double* het = t.pair(30, 30, A, C);
    EXPECT_NEAR(het[0], het[1], 1e-9);
    EXPECT_NEAR(het[2], het[1], 1e-9);
    for (int g : {3, 4, 5, 6, 7, 8, 9})
        EXPECT_LT(het[g], het[1]) << g;

    // One entry from the definition: the fragment base x is read by both.
    const double e1 = std::pow(10.0, -2.0), e2 = std::pow(10.0, -3.5), f = 1e-4;
    auto obs = [](double e, int b, int x) { return x == b ? 1 - e : e / 3; };
    auto p = [&](int a) {
        double s = 0;
        for (int x = 0; x < 4; x++)
            s += (x == a ? 1 - f : f / 3) * obs(e1, A, x) * obs(e2, T, x);
        return s;
    };
    const double* v = t.pair(20, 35, A, T);
    EXPECT_NEAR(v[6], std::log10(p(A) + p(T)) - std::log10(2.0), 1e-12); // AT
    EXPECT_NEAR(v[5], std::log10(2 * p(G)) - std::log10(2.0), 1e-12);    // GG
}

TEST(BaseLikelihoodTable, BaseIndexAndLetters)
{
    const std::string letters = "ACGT";
    for (int c = 0; c < 256; c++) {
        const size_t at = letters.find(static_cast<char>(c));
        EXPECT_EQ(kBaseIndex[static_cast<size_t>(c)], c != 0 && at != std::string::npos ? at : 4u) << c;
    }
    EXPECT_STREQ(kBaseChars, "ACGT");
}

TEST(BaseLikelihoodTable, PloidyTooLargeToHoldIsAnError)
{
    BaseLikelihoodTable t;
    EXPECT_THROW(t.init(100000), RuntimeError);
    EXPECT_EQ(BaseLikelihoodTable::genotypeCount(100000), -1);
}

} // namespace
