#include "base/rank_sum.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/Assert.h"
#include "base/special_functions.h"

namespace {

constexpr int kExactMax = 9;

// D = twice the Mann-Whitney U of the first sample (twice its rank sum,
// with mid-ranks for ties, minus m(m + 1)); also the tie sum of g(g^2 - 1).
struct Statistic {
    int64_t d;
    int64_t ties;
    int64_t total;
};

Statistic statistic(int m, std::span<const TieGroup> groups)
{
    Statistic s{-int64_t{m} * (m + 1), 0, 0};
    for (const TieGroup& g : groups) {
        const int64_t f = g.count1;
        const int64_t all = f + g.count2;
        s.d += f * (all + 2 * s.total + 1);
        s.ties += all * (all * all - 1);
        s.total += all;
    }
    return s;
}

} // namespace

double rank_sum_z(const int* hint, int m, int n, std::span<const TieGroup> groups)
{
    if (m == 0 || n == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (m <= kExactMax && n <= kExactMax)
        return rank_sum_exact(m, n, groups);

    const Statistic s = statistic(m, groups);
    const int64_t N = int64_t{m} + n;
    const int64_t K = N * (N * N - 1);
    if (s.ties == K) // every observation tied
        return 0;
    const int64_t mn = int64_t{m} * n;
    int direction = hint ? *hint : 0;
    if (direction == 0)
        direction = static_cast<int32_t>(s.d - mn);
    int64_t numerator = s.d - mn;
    if (direction > 0)
        numerator -= 1;
    else if (direction < 0)
        numerator += 1;
    const double variance = static_cast<double>(mn * (N + 1)) * (1 - static_cast<double>(s.ties) / static_cast<double>(K)) / 3;
    return static_cast<double>(numerator) / std::sqrt(variance);
}

double rank_sum_exact(int m, int n, std::span<const TieGroup> groups)
{
    VASSERT(m >= 1 && m <= kExactMax && n >= 1 && n <= kExactMax);
    const int N = m + n;

    // Doubled mid-rank of every position of the value-ordered pool.
    std::array<int, 2 * kExactMax> rank2{};
    int pos = 0, count1 = 0;
    for (const TieGroup& g : groups) {
        VASSERT(g.count1 >= 0 && g.count2 >= 0 && pos + g.count1 + g.count2 <= N);
        const int all = g.count1 + g.count2;
        for (int i = 0; i < all; ++i)
            rank2[static_cast<size_t>(pos + i)] = all + 2 * pos + 1;
        pos += all;
        count1 += g.count1;
    }
    VASSERT(pos == N && count1 == m);
    const int64_t observed = statistic(m, groups).d;

    // How many arrangements of m first-sample and n second-sample positions
    // give each statistic: subsets of m positions counted by the sum of
    // their doubled ranks, one position at a time (N x m x sums, where
    // listing the arrangements took C(N, m) x N).
    constexpr int kMaxSum = 2 * (2 * kExactMax) * kExactMax;
    std::array<std::array<int64_t, kMaxSum + 1>, kExactMax + 1> ways{};
    ways[0][0] = 1;
    int reach = 0; // the largest sum so far
    for (int i = 0; i < N; ++i) {
        const int r = rank2[static_cast<size_t>(i)];
        reach += r;
        for (int j = std::min(i + 1, m); j >= 1; --j) {
            auto& to = ways[static_cast<size_t>(j)];
            const auto& from = ways[static_cast<size_t>(j - 1)];
            for (int sum = std::min(reach, kMaxSum); sum >= r; --sum)
                to[static_cast<size_t>(sum)] += from[static_cast<size_t>(sum - r)];
        }
    }
    // The observed statistic is a sum of m doubled ranks, less m(m + 1).
    const auto& counts = ways[static_cast<size_t>(m)];
    const int64_t at = observed + int64_t{m} * (m + 1);
    VASSERT(at >= 0 && at <= kMaxSum);
    int64_t below = 0, arrangements = 0;
    for (int sum = 0; sum <= kMaxSum; ++sum) {
        arrangements += counts[static_cast<size_t>(sum)];
        if (sum < at)
            below += counts[static_cast<size_t>(sum)];
    }
    const double q = static_cast<double>(2 * below + counts[static_cast<size_t>(at)]) / static_cast<double>(arrangements);
    return -std::sqrt(2.0) * erfcinv(q);
}
