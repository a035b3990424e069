#ifndef VARIANT_ALGO_CNV_ARCSTATISTICS_H
#define VARIANT_ALGO_CNV_ARCSTATISTICS_H

#include <cstdint>
#include <memory>

struct Segment;

// The maximal-arc statistics of circular binary segmentation, over a
// segment whose values are centred (mean 0) and whose tss holds their sum of
// squares. Within the segment probes are 0..n - 1 with partial sums S_p; the
// arc (i, j] covers probes i + 1..j and scores
// bss = n (S_j - S_i)^2 / (L (n - L)), L = j - i.

// The best arc as a new segment over the parent's probes [start + 1 + i,
// start + 1 + j), its values copied from the segment's, the normalised
// statistic in stat. Blocked search over about sqrt(n) blocks.
std::unique_ptr<Segment> maxArcStatistic(const Segment& seg);
// The normalised statistic of the best arc whose length, or whose
// complement's length, lies in [minWidth, kmax].
double hybridArcStatistic(const Segment& seg, int32_t kmax);

#endif
