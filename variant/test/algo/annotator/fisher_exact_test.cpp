#include "algo/annotator/fisher_exact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Brute force: every table with the margins of {a, b, c, d}, each with its
// hypergeometric probability from log-gamma in long double.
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
        if (moreLikelyBelow)
            return above;
        if (moreLikelyAbove)
            return below;
        return std::min(below, above);
    }

    int obs, lo;
    std::vector<long double> p;
};

void expectAgrees(const int32_t cells[4])
{
    const Oracle oracle(cells[0], cells[1], cells[2], cells[3]);
    for (bool oneSided : {false, true}) {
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

TEST(FisherExactTest, AgreesWithTheHypergeometricOracle)
{
    const int32_t tables[][4] = {
        {0, 0, 0, 0},   {1, 0, 0, 1},         {3, 1, 1, 3},       {10, 0, 0, 10}, {2, 7, 8, 2},
        {12, 10, 3, 4}, {0, 5, 5, 0},         {20, 1, 1, 20},     {1, 20, 20, 1}, {5, 5, 5, 5},
        {0, 30, 0, 30}, {100, 100, 100, 100}, {150, 20, 30, 200}, {7, 0, 13, 1},
    };
    for (const auto& t : tables)
        expectAgrees(t);

    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> cell(0, 60);
    for (int i = 0; i < 200; i++) {
        const int32_t t[4] = {cell(rng), cell(rng), cell(rng), cell(rng)};
        expectAgrees(t);
    }
}

TEST(FisherExactTest, ScalesTablesAboveTwiceTheTarget)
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
            const Oracle oracle(c.scaled[0], c.scaled[1], c.scaled[2], c.scaled[3]);
            const double want =
                static_cast<double>(oneSided ? oracle.oneSided() : oracle.twoSided());
            EXPECT_NEAR(p, want, 1e-9 * want + 1e-300) << c.in[0];
        }
    }
}

TEST(FisherExactTest, CapsAtOneAndKeepsTheRawSum)
{
    int32_t zeros[4] = {0, 0, 0, 0};
    const auto z = fisherExactTest(200, zeros, false);
    EXPECT_EQ(z.first, 1.0);
    EXPECT_NEAR(z.second, 1.0, 1e-12);

    // Every table of a symmetric set counts: the raw sum may pass 1.
    int32_t even[4] = {5, 5, 5, 5};
    const auto e = fisherExactTest(200, even, false);
    EXPECT_LE(e.first, 1.0);
    EXPECT_NEAR(e.second, 1.0, 1e-9);
}

} // namespace
