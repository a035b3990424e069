#include "algo/annotator/fisher_exact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

double logChoose(int n, int k)
{
    return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

// Hypergeometric probabilities of every table with the margins of t, summed
// by side; a plain restatement of the test to compare against.
struct Brute {
    double two = 0, one = 0;
};

Brute brute(const int t[4])
{
    int r1 = t[0] + t[1], r2 = t[2] + t[3], c1 = t[0] + t[2], n = r1 + r2;
    auto prob = [&](int a) { return std::exp(logChoose(r1, a) + logChoose(r2, c1 - a) - logChoose(n, c1)); };
    double pObs = prob(t[0]);
    double limit = pObs * (1 + 1e-10);
    double lo = 0, hi = 0;
    bool allLo = true, allHi = true;
    int aMin = std::max(0, c1 - r2), aMax = std::min(r1, c1);
    for (int a = aMin; a <= aMax; a++) {
        if (a == t[0])
            continue;
        double p = prob(a);
        (a < t[0] ? lo : hi) += p <= limit ? p : 0;
        if (p > limit)
            (a < t[0] ? allLo : allHi) = false;
    }
    Brute b;
    b.two = pObs + lo + hi;
    b.one = !allLo ? pObs + hi : !allHi ? pObs + lo : pObs + std::min(lo, hi);
    return b;
}

TEST(FisherExactTest, MatchesTheHypergeometricSums)
{
    const int tables[][4] = {{3, 1, 1, 3}, {10, 2, 3, 15}, {0, 5, 5, 0}, {7, 7, 7, 7}, {1, 0, 0, 0}, {50, 60, 20, 9}};
    for (const auto& t : tables) {
        Brute b = brute(t);
        int32_t two[4] = {t[0], t[1], t[2], t[3]};
        int32_t one[4] = {t[0], t[1], t[2], t[3]};
        std::pair<double, double> p2 = fisherExactTest(200, two, false);
        std::pair<double, double> p1 = fisherExactTest(200, one, true);
        EXPECT_NEAR(p2.second, b.two, 1e-9 * b.two) << t[0] << "," << t[1] << "," << t[2] << "," << t[3];
        EXPECT_EQ(p2.first, std::min(1.0, p2.second));
        EXPECT_NEAR(p1.second, b.one, 1e-9 * b.one) << t[0] << "," << t[1] << "," << t[2] << "," << t[3];
    }
    int32_t zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(fisherExactTest(200, zeros, false).first, 1.0);
    int32_t extreme[4] = {20, 0, 0, 20};
    EXPECT_NEAR(fisherExactTest(200, extreme, false).first, 2 / 137846528820.0, 1e-20);
}

TEST(FisherExactTest, ScalesOnlyTablesAboveTwiceTheTarget)
{
    int32_t at400[4] = {100, 100, 100, 100};
    fisherExactTest(200, at400, false);
    EXPECT_EQ(at400[0], 100);

    int32_t big[4] = {500, 300, 101, 99};
    std::pair<double, double> p = fisherExactTest(200, big, false);
    EXPECT_EQ(big[0], 100);
    EXPECT_EQ(big[1], 60);
    EXPECT_EQ(big[2], 20);
    EXPECT_EQ(big[3], 19);
    int32_t scaled[4] = {100, 60, 20, 19};
    EXPECT_EQ(fisherExactTest(200, scaled, false), p);
}

} // namespace
