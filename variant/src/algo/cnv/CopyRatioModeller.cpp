/*
 * Fits one shared variance, one mean per segment and one outlier probability to copy-ratio targets
 * by Gibbs sampling. initialize copies each segment's target values and derives the starting
 * state, the value range and the slice widths from them; run then advances that state in place,
 * and the summaries read the samples it keeps. The sampling helpers are const and return new
 * vectors, so run alone decides when a draw becomes the current state. initialize must come before
 * run.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <cmath>
#include <limits>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/Segments.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Exception.h"
#include "base/JavaRandom.h"
#include "base/log10_tables.h"

namespace {

// Prior of the outlier probability: Beta(5, 95).
constexpr double kOutlierPriorAlpha = 5;
// The prior mean is 5 / (5 + 95) = 0.05, which is also the chain's starting outlier probability.
constexpr double kOutlierPriorBeta = 95;

} // namespace

void CopyRatioModeller::initialize(const std::vector<MergedSegment>& segments)
{
    segments_ = segments;
    segmentMeans_.clear();
    outlierFlags_.clear();
    segmentValues_.clear();
    numTargets_ = 0;
    minValue_ = 2147483647.0;
    maxValue_ = -2147483647.0;
    std::vector<double> means;
    double varianceSum = 0;
    int64_t varianceCount = 0;
    for (const MergedSegment& s : segments_) {
        std::vector<double> values;
        // Targets are the half-open range firstTarget to endTarget of the source. A segment
        // without targets or source stays in the lists with no values, so indexes keep matching
        // segments_.
        if (s.numTargets > 0 && s.copyRatioSource) {
            const std::vector<double>& all = s.copyRatioSource->values();
            values.assign(all.begin() + s.firstTarget, all.begin() + s.endTarget);
        }
        double sum = 0;
        for (double y : values) {
            ++numTargets_;
            if (y < minValue_)
                minValue_ = y;
            if (y > maxValue_)
                maxValue_ = y;
            sum += y;
        }
        const double n = static_cast<double>(values.size());
        // With no values this is 0 / 0, not a number: the same marker sampleMeans gives an empty
        // segment.
        const double m = sum / n;
        double squares = 0, deviations = 0;
        for (double y : values) {
            squares += (y - m) * (y - m);
            // Zero in exact arithmetic; it gathers the rounding error of m, which the variance
            // formula below takes out again.
            deviations += y - m;
        }
        // A segment of fewer than two targets has no sample variance; it
        // would make the average not a number and freeze the chain.
        if (values.size() >= 2) {
            varianceSum += (squares - deviations * deviations / n) / (n - 1);
            ++varianceCount;
        }
        means.push_back(m);
        outlierFlags_.emplace_back(values.size(), uint8_t{0});
        segmentValues_.push_back(std::move(values));
    }
    if (!segments_.empty() && varianceCount == 0)
        throw RuntimeError("No copy-ratio segment has two targets: the copy-ratio variance cannot be estimated.");
    // Each segment's variance weighs the same whatever its target count: variances 0.02 from 2
    // targets and 0.04 from 1000 start the chain at 0.03.
    initialVariance_ = varianceSum / static_cast<double>(varianceCount);
    const double total = static_cast<double>(numTargets_);
    varianceWidth_ = std::sqrt(2 * initialVariance_ / total) / 10;
    // The standard error of the mean of an average-sized segment: 4 segments, 100 targets and
    // variance 0.04 give sqrt(4 * 0.04 / 100) = 0.04, that is 0.2 / sqrt(25).
    meanWidth_ = std::sqrt(static_cast<double>(segments_.size()) * initialVariance_ / total);
    outlierLogDensity_ = -std::log(maxValue_ - minValue_);
    variance_ = initialVariance_;
    segmentMeans_ = std::move(means);
    outlierProbability_ = 0.05;
    meanSamples_.clear();
    varianceSamples_.clear();
    outlierProbabilitySamples_.clear();
}

// Log density of the variance given the current means and flags, up to a constant: the 2 pi term
// is the same for every x and is left out. Outliers say nothing about the variance, so they are
// skipped.
double CopyRatioModeller::logConditionalVariance(double x) const
{
    const double halfLog = 0.5 * std::log(x);
    double sum = 0;
    for (size_t s = 0; s < segmentValues_.size(); ++s) {
        const std::vector<double>& values = segmentValues_[s];
        const double mean = segmentMeans_[s];
        for (size_t j = 0; j < values.size(); ++j)
            if (!outlierFlags_[s][j])
                sum += (values[j] - mean) * (values[j] - mean) / (2 * x) + halfLog;
    }
    return -sum;
}

// Only the segment's inliers count. When all its targets are flagged the sum is 0 for every x, a
// flat density over the sampled range.
double CopyRatioModeller::logConditionalMean(double x, uint64_t segment) const
{
    const std::vector<double>& values = segmentValues_[segment];
    const std::vector<uint8_t>& flags = outlierFlags_[segment];
    double sum = 0;
    for (size_t j = 0; j < values.size(); ++j)
        if (!flags[j])
            sum += (values[j] - x) * (values[j] - x) / (-2 * variance_);
    return sum;
}

std::vector<double> CopyRatioModeller::sampleMeans(JavaUtil::Random& random) const
{
    std::vector<double> out;
    out.reserve(segmentValues_.size());
    for (size_t s = 0; s < segmentValues_.size(); ++s) {
        if (segmentValues_[s].empty()) {
            // An empty segment uses no random number, but its slot must be filled to keep the
            // means aligned with the segments.
            out.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        out.push_back(sliceSample(
            random, [this, s](double x) { return logConditionalMean(x, s); }, minValue_, maxValue_,
            segmentMeans_[s], meanWidth_));
    }
    return out;
}

// Each flag is drawn from the posterior of its two explanations. With outlier probability 0.05,
// value range 4 and variance 0.04, a target on the mean weighs 0.0125 against 1.895, an outlier
// chance of about 0.007; one lying 1.0 away weighs 0.0125 against 0.000007 and is almost surely
// flagged.
std::vector<std::vector<uint8_t>> CopyRatioModeller::sampleOutlierFlags(JavaUtil::Random& random) const
{
    const double ln10 = std::log(10.0);
    const double outlierLog10 = (std::log(outlierProbability_) + outlierLogDensity_) / ln10;
    const double inlierConstant = std::log(1 - outlierProbability_) - 0.5 * std::log(6.283185307179586 * variance_);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(segmentValues_.size());
    for (size_t s = 0; s < segmentValues_.size(); ++s) {
        const std::vector<double>& values = segmentValues_[s];
        const double mean = segmentMeans_[s];
        std::vector<uint8_t> flags(values.size(), uint8_t{0});
        for (size_t j = 0; j < values.size(); ++j) {
            const double d = values[j] - mean;
            double pair[2] = {outlierLog10, (d * d / (-2 * variance_) + inlierConstant) / ln10};
            normalize_log10(pair, false);
            // One draw for each target, in segment order; changing the order changes the result
            // for a given seed.
            const double u = random.nextDouble();
            flags[j] = pair[0] > u ? 1 : 0;
        }
        out.push_back(std::move(flags));
    }
    return out;
}

void CopyRatioModeller::run(JavaUtil::Random& random, int32_t numSamples, int32_t burnin)
{
    if (numSamples < 2)
        return;
    const double total = static_cast<double>(numTargets_);
    // Every step conditions on the newest values of the others, so the order variance, outlier
    // probability, means, flags is part of the result. The starting state stands for sample 0 and
    // is not kept: 100 samples with a burn-in of 50 keep iterations 50 to 99.
    for (int32_t i = 1; i < numSamples; ++i) {
        variance_ = sliceSample(
            random, [this](double x) { return logConditionalVariance(x); }, 1e-10, 10, variance_, varianceWidth_);
        int64_t flagged = 0;
        for (const std::vector<uint8_t>& flags : outlierFlags_)
            for (uint8_t f : flags)
                flagged += f;
        const double k = static_cast<double>(flagged);
        // Inverse-CDF draw from the beta posterior: 3 flagged of 100 targets give Beta(8, 192),
        // with mean 0.04.
        outlierProbability_ =
            boost::math::ibeta_inv(kOutlierPriorAlpha + k, kOutlierPriorBeta + total - k, random.nextDouble());
        segmentMeans_ = sampleMeans(random);
        outlierFlags_ = sampleOutlierFlags(random);
        if (i >= burnin) {
            varianceSamples_.push_back(variance_);
            outlierProbabilitySamples_.push_back(outlierProbability_);
            meanSamples_.push_back(segmentMeans_);
        }
    }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentMeanSummaries(double alpha) const
{
    // Each kept sample is a row with one mean per segment, empty segments included, so the column
    // count is the segment count.
    return summarizeSampleColumns(meanSamples_, segments_.size(), alpha);
}

PosteriorSummary CopyRatioModeller::varianceSummary(double alpha) const
{
    return summarizePosterior(varianceSamples_, alpha);
}

PosteriorSummary CopyRatioModeller::outlierProbabilitySummary(double alpha) const
{
    return summarizePosterior(outlierProbabilitySamples_, alpha);
}
