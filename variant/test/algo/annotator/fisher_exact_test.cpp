/*
 * Checks fisherExactTest against hypergeometric sums worked out separately. Brute and Oracle both
 * walk the tables that share the observed margins, one in double and one in long double, and their
 * two-sided and one-sided sums are compared with the second value of the returned pair; the first
 * is that value capped at 1. Because the function scales large tables in place, the tests also
 * look at the cells after the call.
 */
#include "algo/annotator/fisher_exact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// lgamma(n + 1) is ln(n!), and staying in logs avoids the factorials themselves, which overflow a
// double from 171! on.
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
    // The slack lets in tables that tie with the observed one but round slightly higher. For {3,
    // 1, 1, 3}, a = 1 and a = 3 both have 16/70, so the two-sided sum is 34/70.
    double limit = pObs * (1 + 1e-10);
    double lo = 0, hi = 0;
    bool allLo = true, allHi = true;
    // The other three cells must not go negative, which bounds a. {50, 60, 20, 9} has margins 110,
    // 29 and 70, so a runs from 41 to 70.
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
    // The tail points away from the side holding a likelier table. For {3, 1, 1, 3}, a = 2 has
    // 36/70 against 16/70, so the lower side is ruled out and the result is 16/70 + 1/70. With no
    // likelier table on either side, the smaller sum is taken.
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
    // The margins of 20 allow C(40, 20) = 137846528820 arrangements, and just the two extreme
    // tables are as unlikely as this one.
    EXPECT_NEAR(fisherExactTest(200, extreme, false).first, 2 / 137846528820.0, 1e-20);
}

TEST(FisherExactTest, ScalesOnlyTablesAboveTwiceTheTarget)
{
    int32_t at400[4] = {100, 100, 100, 100};
    fisherExactTest(200, at400, false);
    EXPECT_EQ(at400[0], 100);

    // The total of 1000 scales by 0.2 and fractions are dropped: 101 gives 20.2, kept as 20, and
    // 99 gives 19.8, kept as 19.
    int32_t big[4] = {500, 300, 101, 99};
    std::pair<double, double> p = fisherExactTest(200, big, false);
    EXPECT_EQ(big[0], 100);
    EXPECT_EQ(big[1], 60);
    EXPECT_EQ(big[2], 20);
    EXPECT_EQ(big[3], 19);
    int32_t scaled[4] = {100, 60, 20, 19};
    EXPECT_EQ(fisherExactTest(200, scaled, false), p);
}

// Every table with the margins of {a, b, c, d}, each with its probability
// from log-gamma in long double; one-sided sums the tail away from the
// tables more likely than the observed one.
struct Oracle {
    Oracle(int a, int b, int c, int d) : obs(a)
    {
        const int r1 = a + b, r2 = c + d, c1 = a + c, n = a + b + c + d;
        lo = std::max(0, c1 - r2);
        const int hi = std::min(r1, c1);
        auto lchoose = [](int m, int k) {
            return std::lgamma(static_cast<long double>(m) + 1) -
                   std::lgamma(static_cast<long double>(k) + 1) -
                   std::lgamma(static_cast<long double>(m - k) + 1);
        };
        for (int x = lo; x <= hi; x++)
            p.push_back(std::exp(lchoose(r1, x) + lchoose(r2, c1 - x) - lchoose(n, c1)));
    }
    long double at(int x) const { return p[x - lo]; }
    long double limit() const { return at(obs) * (1 + 1e-10L); }

    long double twoSided() const
    {
        long double s = 0;
        for (long double v : p)
            if (v <= limit())
                s += v;
        return s;
    }
    // The tail away from the tables more likely than the observed one.
    long double oneSided() const
    {
        // Both tails include the observed table, so they overlap there and add up to more than 1.
        long double below = 0, above = 0;
        bool moreLikelyBelow = false, moreLikelyAbove = false;
        for (size_t i = 0; i < p.size(); i++) {
            const int x = lo + static_cast<int>(i);
            if (x <= obs)
                below += p[i];
            if (x >= obs)
                above += p[i];
            if (p[i] > limit()) {
                moreLikelyBelow = moreLikelyBelow || x < obs;
                moreLikelyAbove = moreLikelyAbove || x > obs;
            }
        }
        // Hypergeometric probabilities rise to one peak and then fall, so likelier tables cannot
        // lie on both sides and the order of these two checks does not matter.
        if (moreLikelyBelow)
            return above;
        if (moreLikelyAbove)
            return below;
        return std::min(below, above);
    }

    // p[i] belongs to the table whose first cell is lo + i.
    int obs, lo;
    std::vector<long double> p;
};

void expectAgrees(const int32_t cells[4])
{
    const Oracle oracle(cells[0], cells[1], cells[2], cells[3]);
    for (bool oneSided : {false, true}) {
        // A fresh copy for each side, since the call may rewrite its argument.
        int32_t t[4] = {cells[0], cells[1], cells[2], cells[3]};
        const auto [capped, raw] = fisherExactTest(200, t, oneSided);
        const double want = static_cast<double>(oneSided ? oracle.oneSided() : oracle.twoSided());
        EXPECT_NEAR(raw, want, 1e-9 * std::max(want, 1e-300) + 1e-300)
            << cells[0] << "," << cells[1] << "," << cells[2] << "," << cells[3]
            << (oneSided ? " one-sided" : " two-sided");
        EXPECT_EQ(capped, std::min(1.0, raw));
        EXPECT_TRUE(std::equal(t, t + 4, cells)) << "a table of at most 400 stays as it is";
    }
}

TEST(FisherExactTest, AgreesWithTheOracleOnRandomTables)
{
    std::mt19937 rng(20240611);
    // Four cells of at most 60 total at most 240, below the 400 where scaling starts, as
    // expectAgrees needs.
    std::uniform_int_distribution<int> cell(0, 60);
    for (int i = 0; i < 200; i++) {
        const int32_t t[4] = {cell(rng), cell(rng), cell(rng), cell(rng)};
        expectAgrees(t);
    }
}

TEST(FisherExactTest, ScaledTablesAreTestedAsScaled)
{
    struct Case {
        int32_t in[4];
        int32_t scaled[4];
    } cases[] = {
        {{300, 200, 250, 250}, {60, 40, 50, 50}},     // 1000 by 200/1000
        {{101, 100, 100, 100}, {50, 49, 49, 49}},     // 401, each cell truncated
        {{100, 100, 100, 100}, {100, 100, 100, 100}}, // 400 stays
        {{5000, 3, 2, 4991}, {100, 0, 0, 99}},
    };
    for (const Case& c : cases) {
        for (bool oneSided : {false, true}) {
            int32_t t[4] = {c.in[0], c.in[1], c.in[2], c.in[3]};
            const double p = fisherExactTest(200, t, oneSided).second;
            EXPECT_TRUE(std::equal(t, t + 4, c.scaled)) << c.in[0];
            // The expected value comes from the truncated cells, not the input: 5000 of 9996
            // becomes 100 and 4991 becomes 99, while 3 and 2 vanish.
            const Oracle oracle(c.scaled[0], c.scaled[1], c.scaled[2], c.scaled[3]);
            const double want =
                static_cast<double>(oneSided ? oracle.oneSided() : oracle.twoSided());
            EXPECT_NEAR(p, want, 1e-9 * want + 1e-300) << c.in[0];
        }
    }
}

} // namespace
