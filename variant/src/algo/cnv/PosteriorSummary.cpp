/*
 * Reduces a chain's samples of one parameter to a mode, an interval and deciles, and compares or
 * merges two such results. summarizeSampleColumns feeds matrix columns one at a time to
 * summarizePosterior, which searches kernelDensity for the mode and reads the interval and deciles
 * from a sorted copy. A NaN mode marks a summary without an estimate, and similarPosteriors and
 * combinePosteriors test for it first.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "algo/cnv/cnv_stats.h"
#include "base/BrentOptimizer.h"
#include "base/Exception.h"

double kernelDensity(double x, const std::vector<double>& samples, double h)
{
    if (samples.empty())
        return 0;
    // ln h + ln sqrt(2 pi), the log normaliser of each kernel.
    const double logNorm = std::log(h) + 0.9189385332046727;
    // h must be above zero: z divides by it and logNorm takes its log.
    double sum = 0;
    for (double s : samples) {
        const double z = (x - s) / h;
        sum += std::exp(-0.5 * z * z - logNorm);
    }
    return sum / static_cast<double>(samples.size());
}

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha)
{
    if (samples.empty())
        throw InvalidArgument("Cannot get posterior for zero-length dataset.");
    // Written as a negation so that a NaN alpha is rejected too.
    if (!(alpha > 0 && alpha < 1))
        throw InvalidArgument("Alpha should be within 0 and 1.");
    const size_t n = samples.size();
    const double count = static_cast<double>(n);
    double sum = 0;
    for (double x : samples)
        sum += x;
    const double mean = sum / count;
    double squares = 0, deviations = 0;
    // In exact arithmetic deviations sums to 0; its square over count takes out of squares the
    // rounding error left in mean.
    for (double x : samples) {
        const double d = x - mean;
        squares += d * d;
        deviations += d;
    }
    const double sd = std::sqrt((squares - deviations * deviations / count) / (count - 1));
    const auto [minIt, maxIt] = std::minmax_element(samples.begin(), samples.end());
    const double lo = *minIt, hi = *maxIt;

    PosteriorSummary out;
    // Equal samples would give a bandwidth of 0 and a division by zero in the kernels, so their
    // mean serves as the mode.
    if (std::isnan(mean) || std::fabs(sd) < 1e-10) {
        out.mode = mean;
    } else {
        // The bandwidth shrinks with the fifth root of the sample size: 100000 samples give h =
        // 0.106 sd. Every kernel falls off outside [lo, hi], so the density peaks inside that
        // range.
        const double h = 1.06 * sd * std::pow(count, -0.2);
        const BrentOptimizer optimizer(100, 0.01, 0.01 * (hi - lo));
        out.mode =
            optimizer.optimize([&](double x) { return kernelDensity(x, samples, h); }, false, lo, hi, mean).first;
    }

    std::vector<double> sorted(samples);
    std::sort(sorted.begin(), sorted.end());
    if (std::isnan(out.mode)) {
        out.lower = out.upper = out.mode;
    } else {
        // The narrowest run of k + 1 order statistics; the first on a tie.
        const auto k = static_cast<size_t>(std::floor(count * (1 - alpha)));
        // With 50 samples and alpha 0.05, k is floor(47.5) = 47 and the starts 0, 1 and 2 are
        // compared. k reaches n when alpha is so small that 1 - alpha rounds to 1.
        if (k >= n) {
            out.lower = sorted.front();
            out.upper = sorted.back();
        } else {
            size_t best = 0;
            for (size_t i = 1; i + k < n; ++i)
                if (sorted[i + k] - sorted[i] < sorted[best + k] - sorted[best])
                    best = i;
            out.lower = sorted[best];
            out.upper = sorted[best + k];
        }
    }
    for (size_t j = 0; j < out.deciles.size(); ++j)
        out.deciles[j] = percentile(sorted.data(), static_cast<int32_t>(n), true, 10.0 * static_cast<double>(j + 1));
    return out;
}

std::vector<PosteriorSummary> summarizeSampleColumns(const std::vector<std::vector<double>>& rows, size_t columns,
                                                     double alpha)
{
    std::vector<PosteriorSummary> out;
    out.reserve(columns);
    std::vector<double> column;
    for (size_t s = 0; s < columns; ++s) {
        column.clear();
        for (const std::vector<double>& row : rows)
            column.push_back(row[s]);
        out.push_back(summarizePosterior(column, alpha));
    }
    return out;
}

bool similarPosteriors(const PosteriorSummary& a, const PosteriorSummary& b, double threshold)
{
    if (std::isnan(a.mode) || std::isnan(b.mode))
        return true;
    const double d = std::fabs(a.mode - b.mode);
    // One wide interval is enough: widths 0.4 and 0.1 with threshold 1 accept modes 0.3 apart.
    return (a.upper - a.lower) * threshold > d || (b.upper - b.lower) * threshold > d;
}

PosteriorSummary combinePosteriors(const PosteriorSummary& a, const PosteriorSummary& b)
{
    if (std::isnan(a.mode))
        return std::isnan(b.mode) ? a : b;
    if (std::isnan(b.mode))
        return a;
    const double ha = (a.upper - a.lower) / 2, hb = (b.upper - b.lower) / 2;
    // Despite its name this is the combined variance. Half-widths 1 and 2 give 1 / (1 + 0.25) =
    // 0.8, and modes 0 and 1 then combine to 0.25 * 0.8 = 0.2.
    const double precision = 1 / (1 / (ha * ha) + 1 / (hb * hb));
    PosteriorSummary out;
    out.mode = (a.mode / (ha * ha) + b.mode / (hb * hb)) * precision;
    out.lower = out.mode - std::sqrt(precision);
    out.upper = out.mode + std::sqrt(precision);
    out.deciles.fill(std::nan(""));
    return out;
}
