#ifndef VARIANT_ALGO_CNV_STOPPINGBOUNDARIES_H
#define VARIANT_ALGO_CNV_STOPPINGBOUNDARIES_H

#include <cstdint>
#include <vector>

// Early stopping of the segmentation's permutation tests. Row r (1-based,
// at offset r(r - 1)/2) serves a test that tolerates r - 1 exceedances; its
// entry t is the permutation count (1-based) at which the test stops as
// significant once exactly t exceedances were seen. Rows 1..floor(nperm *
// alpha) + 1.

// The table for (nperm, alpha, eta), built on first use and kept for the
// process: a later segmentation with other parameters gets its own table.
// Not thread-safe (segmentation runs on one thread).
const std::vector<int32_t>& stoppingBoundaries(int32_t nperm, double alpha, double eta);

// Writes the k boundaries of one row into row; returns the probability of
// stopping wrongly with them.
double boundaryRow(int32_t nperm, int32_t k, double eta, int32_t* row);
// The smallest draw count in (lo, hi] at which t or fewer of the k marked
// items among nperm are drawn with probability at most eta; hi when none.
int32_t boundarySearch(int32_t lo, int32_t hi, int32_t k, int32_t nperm, int32_t t, double eta);

// P(X <= t) for X hypergeometric: k marked items among n, drawn of them
// taken. Summed from the lowest possible count by the ratio of successive
// terms: the table needs hundreds of thousands of these.
double hypergeometricCdf(int32_t t, int32_t k, int32_t drawn, int32_t n);

#endif
