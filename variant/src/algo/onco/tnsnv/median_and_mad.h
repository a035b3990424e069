#ifndef VARIANT_ALGO_ONCO_TNSNV_MEDIAN_AND_MAD_H
#define VARIANT_ALGO_ONCO_TNSNV_MEDIAN_AND_MAD_H

#include <cstdint>
#include <vector>

// Median and median absolute deviation of read-position offsets; values is
// sorted ascending in place. Both are -1 for no values. An even count's
// median is the integer sum of the middle two halved in single precision
// (so the call-statistics values match earlier runs); deviations are in
// double.
void medianAndMad(std::vector<uint64_t>& values, double& median, double& mad);

#endif
