#ifndef VARIANT_ALGO_CNV_CHANGEPOINTS_H
#define VARIANT_ALGO_CNV_CHANGEPOINTS_H

#include <cstdint>
#include <memory>
#include <utility>

#include "algo/cnv/Segments.h"

class MTRandom;

// The segmentation's random generator (seed 25), shared by every
// segmentation of the process; the order of its draws decides the result.
MTRandom& segmentationRandom();

// Recursive circular binary segmentation of seg: returns the segments in
// genome order, seg itself being the leftmost. The parent's stopping
// boundaries must be set (Segments::prepare).
SegmentList findChangePoints(std::unique_ptr<Segment> seg);
// Permutation p-value of the difference between the first nA and the next
// nB values of x; {p, permutations}. 1 when a group has a single value.
std::pair<double, double> twoSamplePermutationP(const Segment& seg, int32_t nA, int32_t nB, const double* x);
// Analytic tail probability of the maximal-arc statistic b of a hybrid
// segment.
double arcTailProbability(const Segment& seg, double b);

#endif
