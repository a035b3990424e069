#include "base/rank_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "base/special_functions.h"

namespace {

using Groups = std::vector<TieGroup>;

// Independent exact value: every subset of m positions out of N by bit mask.
double bruteForceExact(int m, int n, const Groups& groups)
{
    const int N = m + n;
    std::vector<int> rank2;
    int d = -m * (m + 1);
    for (const TieGroup& g : groups) {
        const int all = g.count1 + g.count2;
        const int mid2 = 2 * static_cast<int>(rank2.size()) + all + 1; // twice the mid-rank
        d += g.count1 * mid2;
        rank2.insert(rank2.end(), static_cast<size_t>(all), mid2);
    }
    long below = 0, equal = 0, total = 0;
    for (unsigned mask = 0; mask < (1u << N); ++mask) {
        if (std::popcount(mask) != m)
            continue;
        int stat = -m * (m + 1);
        for (int i = 0; i < N; ++i)
            if (mask >> i & 1)
                stat += rank2[static_cast<size_t>(i)];
        below += stat < d;
        equal += stat == d;
        ++total;
    }
    return -std::sqrt(2.0) * erfcinv(static_cast<double>(2 * below + equal) / static_cast<double>(total));
}

// Textbook normal approximation with tie correction and continuity correction.
double textbookZ(int m, int n, const Groups& groups, int direction)
{
    double rankSum = 0, ties = 0, before = 0;
    for (const TieGroup& g : groups) {
        const double all = g.count1 + g.count2;
        rankSum += g.count1 * (before + (all + 1) / 2);
        ties += all * (all * all - 1);
        before += all;
    }
    const double N = m + n;
    const double u = rankSum - m * (m + 1) / 2.0;
    const double diff = u - m * n / 2.0;
    const int sign = direction ? direction : (diff > 0) - (diff < 0);
    const double sigma = std::sqrt(m * n * (N + 1) / 12.0 * (1 - ties / (N * (N * N - 1))));
    return (diff - 0.5 * sign) / sigma;
}

TEST(RankSum, EmptySampleIsNaN)
{
    const Groups g{{0, 3}};
    EXPECT_TRUE(std::isnan(rank_sum_z(nullptr, 0, 3, g)));
    EXPECT_TRUE(std::isnan(rank_sum_z(nullptr, 3, 0, Groups{{3, 0}})));
}

TEST(RankSum, AllTiedIsZero)
{
    EXPECT_EQ(rank_sum_z(nullptr, 10, 12, Groups{{10, 12}}), 0.0);
    EXPECT_EQ(rank_sum_z(nullptr, 3, 4, Groups{{3, 4}}), 0.0);
}

TEST(RankSum, ExactSmallHandValues)
{
    // First sample below the second: mid-p of the lowest statistic.
    EXPECT_NEAR(rank_sum_z(nullptr, 1, 1, Groups{{1, 0}, {0, 1}}), -0.6744897501960817, 1e-15); // quantile of 1/4
    EXPECT_NEAR(rank_sum_z(nullptr, 2, 2, Groups{{2, 0}, {0, 2}}), -1.3829941271006392, 1e-15); // of 1/12
    EXPECT_NEAR(rank_sum_z(nullptr, 2, 2, Groups{{0, 2}, {2, 0}}), 1.3829941271006392, 1e-15);
}

TEST(RankSum, ExactMatchesEveryArrangement)
{
    struct Case {
        int m, n;
        Groups groups;
    };
    const std::vector<Case> cases = {
        {3, 2, {{1, 0}, {0, 1}, {1, 1}, {1, 0}}},
        {4, 5, {{0, 2}, {2, 1}, {1, 0}, {0, 2}, {1, 0}}},
        {9, 9, {{1, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 1}}},
        {9, 9, {{3, 1}, {2, 2}, {0, 3}, {4, 3}}},
        {9, 1, {{4, 0}, {1, 1}, {4, 0}}},
        {2, 9, {{0, 5}, {2, 0}, {0, 4}}},
    };
    for (const Case& c : cases) {
        const double expect = bruteForceExact(c.m, c.n, c.groups);
        for (int hint : {-1, 0, 1}) // not used by the exact test
            EXPECT_EQ(rank_sum_z(&hint, c.m, c.n, c.groups), expect) << c.m << "x" << c.n;
        EXPECT_EQ(rank_sum_exact(c.m, c.n, c.groups), expect);
    }
}

// Random tie patterns of every size the exact test takes, against the
// independent count.
TEST(RankSum, ExactMatchesEveryArrangementOnRandomTies)
{
    std::mt19937 rng(20261215);
    for (int trial = 0; trial < 150; ++trial) {
        const int m = 1 + static_cast<int>(rng() % 9), n = 1 + static_cast<int>(rng() % 9);
        // Observations of both samples in value order, cut into tie groups.
        std::vector<int> order(static_cast<size_t>(m), 1);
        order.resize(static_cast<size_t>(m + n), 2);
        std::shuffle(order.begin(), order.end(), rng);
        Groups groups;
        for (size_t i = 0; i < order.size(); ++i) {
            if (groups.empty() || rng() % 3 == 0)
                groups.push_back({0, 0});
            (order[i] == 1 ? groups.back().count1 : groups.back().count2)++;
        }
        EXPECT_EQ(rank_sum_exact(m, n, groups), bruteForceExact(m, n, groups)) << "trial " << trial;
    }
}

// At 9 against 9 the exact mid-p value and the normal approximation are close.
TEST(RankSum, ExactAgreesWithApproximationAtTheBoundary)
{
    const Groups alternating = {{1, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}};
    const Groups lowFirst = {{4, 1}, {3, 2}, {1, 3}, {1, 3}};
    for (const Groups& g : {alternating, lowFirst})
        EXPECT_NEAR(rank_sum_z(nullptr, 9, 9, g), textbookZ(9, 9, g, 0), 0.1);
}

TEST(RankSum, NormalApproximation)
{
    struct Case {
        int m, n;
        Groups groups;
    };
    const std::vector<Case> cases = {
        {10, 10, {{10, 0}, {0, 10}}},
        {10, 10, {{0, 10}, {10, 0}}},
        {12, 10, {{3, 2}, {0, 4}, {5, 0}, {2, 2}, {2, 2}}},
        {30, 25, {{10, 5}, {10, 10}, {10, 10}}},
        {11, 11, {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        for (int hint : {0, 1, -1, 5}) {
            const int direction = hint > 0 ? 1 : hint < 0 ? -1 : 0;
            EXPECT_NEAR(rank_sum_z(&hint, c.m, c.n, c.groups), textbookZ(c.m, c.n, c.groups, direction), 1e-12)
                << c.m << "x" << c.n << " hint " << hint;
        }
        EXPECT_EQ(rank_sum_z(nullptr, c.m, c.n, c.groups), rank_sum_z(std::vector<int>{0}.data(), c.m, c.n, c.groups));
    }
    // Two groups of 10 ties: T = 2 * 10 * 99, K = 20 * 399; D = 0.
    EXPECT_NEAR(rank_sum_z(nullptr, 10, 10, Groups{{10, 0}, {0, 10}}), -99 / std::sqrt(700 * (1 - 1980.0 / 7980)), 1e-15);
}

} // namespace
