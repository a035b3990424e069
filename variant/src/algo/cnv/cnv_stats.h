#ifndef VARIANT_ALGO_CNV_CNV_STATS_H
#define VARIANT_ALGO_CNV_CNV_STATS_H

#include <cstdint>
#include <vector>

class RowMajorMatrix;

// Summaries shared by the copy-number work; every caller relies on these
// exact conventions (even-count medians average the middle pair, percentiles
// interpolate at (n + 1) p / 100 and never extrapolate, spreads divide by
// n - 1). inPlace sorts the caller's values; otherwise a copy is sorted.
double median(double* values, int32_t count, bool inPlace);
double percentile(double* values, int32_t count, bool inPlace, double p);
double percentile(const std::vector<double>& values, int32_t count, double p);
double standardDeviation(const double* values, int32_t count);
// One spread per row; the square of the standard deviation unless asStdDev.
std::vector<double> rowVariances(const RowMajorMatrix& m, bool asStdDev);

#endif
