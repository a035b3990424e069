#ifndef VARIANT_ALGO_VCALL_HIFIHP_REPEATFIT_H
#define VARIANT_ALGO_VCALL_HIFIHP_REPEATFIT_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/vcall/hifihp/RepeatKey.h"

// The raw histograms, one line per key in key order: the unit, a tab, the
// reference count, then "k:reads" for every non-zero count k (after a tab
// for k = 0, else after a comma).
void writeRepeatDetail(FILE* out, const RepeatHistograms& histograms);

// The counts around the reference count n that decay fast enough to be
// errors: [lo, hi] grows from n while a neighbour holds at least 10 reads
// and minDecay times it stays within the bin nearer n; t is the reads in it.
// True when both sides grew and t reaches minGroupCount.
bool fitRepeatRange(const std::vector<uint32_t>& c, int32_t n, double minDecay, int64_t minGroupCount,
                    int32_t& lo, int32_t& hi, uint64_t& t);

// First insertion and deletion qualities (10 to 254) of a unit of length L
// at reference count n from the reads at n - 1 and n + 1 among t reads.
void estimateGapQualities(const std::vector<uint32_t>& c, int32_t n, uint64_t t, int32_t L, int32_t& insQual,
                          int32_t& delQual);
// The same from the reads with one copy more (up) and one fewer (down).
void estimateGapQualities(double up, double down, int32_t n, uint64_t t, int32_t L, int32_t& insQual,
                          int32_t& delQual);

// Groups the histograms by canonical unit and count, fits every group with
// enough data, refines its qualities with simulated reads and writes one
// line per member of the unit's class: unit, count, insertion and deletion
// quality, then "k:phred" of each count's share for k = lo to hi.
void writeRepeatModel(FILE* out, const RepeatHistograms& histograms, double minDecay, int64_t minGroupCount);

#endif
