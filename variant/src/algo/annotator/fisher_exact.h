#ifndef VARIANT_ALGO_ANNOTATOR_FISHER_EXACT_H
#define VARIANT_ALGO_ANNOTATOR_FISHER_EXACT_H

#include <cstdint>
#include <utility>

// Fisher's exact test of a 2x2 table {a, b, c, d} (a, b the first row). A
// table of more than 2 x target counts is first scaled down to about target,
// each cell truncated; the table is left scaled. Returns the p-value capped
// at 1 and the uncapped sum. One-sided, the tail away from the more likely
// tables is summed.
std::pair<double, double> fisherExactTest(int32_t target, int32_t table[4], bool oneSided);

#endif
