#ifndef VARIANT_ALGO_ANNOTATOR_FISHER_EXACT_H
#define VARIANT_ALGO_ANNOTATOR_FISHER_EXACT_H

#include <cstdint>
#include <utility>

// Fisher's exact test of the 2x2 table {a, b; c, d}. A table whose total
// exceeds 2 * target is first scaled to about target (each cell truncated),
// in place. Returns the p-value capped at 1 and the uncapped sum.
std::pair<double, double> fisherExactTest(int32_t target, int32_t table[4], bool oneSided);

#endif
