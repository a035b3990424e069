#ifndef VARIANT_ALGO_CNV_POSTERIORSUMMARY_H
#define VARIANT_ALGO_CNV_POSTERIORSUMMARY_H

#include <array>
#include <cstddef>
#include <vector>

// A chain's samples of one parameter reduced to the mode of their kernel
// density, the shortest interval holding a share 1 - alpha of them, and
// their 10th, 20th, ..., 90th percentiles.
struct PosteriorSummary {
    double mode = 0;
    double lower = 0;
    double upper = 0;
    std::array<double, 9> deciles{};
};

// Throws InvalidArgument for no samples or alpha outside (0, 1).
PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha);
// One summary per column of rows (one row per kept iteration, columns
// entries each).
std::vector<PosteriorSummary> summarizeSampleColumns(const std::vector<std::vector<double>>& rows, size_t columns,
                                                     double alpha);
// The mean of the normal densities with sd h centred at the samples, at x;
// 0 without samples.
double kernelDensity(double x, const std::vector<double>& samples, double h);

// Whether two segments' posteriors agree: a mode that is not a number
// agrees with anything; else the modes lie within threshold interval widths
// of either summary.
bool similarPosteriors(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
// The precision-weighted mean of two normal approximations whose sds are
// the interval half-widths; a summary without a mode yields to the other.
// The deciles of the result are not defined.
PosteriorSummary combinePosteriors(const PosteriorSummary& a, const PosteriorSummary& b);

#endif
