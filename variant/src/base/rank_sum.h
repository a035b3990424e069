#ifndef VARIANT_BASE_RANK_SUM_H
#define VARIANT_BASE_RANK_SUM_H

#include <cstdint>
#include <span>

// One distinct value of the pooled samples of a rank-sum test: how many
// observations of each sample have it. Groups come in ascending order of value.
struct TieGroup {
    int32_t count1; // first sample
    int32_t count2; // second sample
};

// z value of the Mann-Whitney statistic of the first sample (m observations)
// against the second (n): NaN when either is empty, exact when both are at
// most 9, else the tie-corrected normal approximation. *hint (null counts as
// 0) forces the direction of the continuity correction when not 0; 0 lets
// the sign of the statistic choose it.
double rank_sum_z(const int* hint, int m, int n, std::span<const TieGroup> groups);

// Exact z value by enumerating every arrangement of the pooled observations:
// the standard normal quantile of the mid-p cumulative probability of the
// observed statistic. m and n at most 9.
double rank_sum_exact(int m, int n, std::span<const TieGroup> groups);

#endif
