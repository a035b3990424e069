#ifndef VARIANT_ALGO_DEMO_OPTICALDUPLICATES_H
#define VARIANT_ALGO_DEMO_OPTICALDUPLICATES_H

#include <cstdint>

#include "algo/demo/DuplicateSet.h"

// Optical duplicates among the n records of one duplicate group, from the
// tile:x:y at the end of their read names: per read group and tile, points
// within distance in x and in y are linked, transitively; each cluster of
// k points counts k - 1. 0 unless the group's first read belongs to the
// window, so that each group counts once.
int countOpticalDuplicates(const PairEnds* first, int n, const MarkingWindow& window, int32_t distance);

// The tile, x and y of a read name; false when the name has no three
// numeric fields after its third-last ':'.
bool parseOpticalLocation(const char* name, int32_t& tile, int32_t& x, int32_t& y);

#endif
