/*
 * Samples the posterior of the allele-fraction parameters with a Markov chain that starts at the
 * maximum-likelihood fit. initialize must run first: it refits the AllelicFraction, sets a step
 * width per parameter and empties the sample lists, which run then appends to. The chain's state
 * is kept here, but the segment fractions are also written back to the AllelicFraction after each
 * sweep, because its logLikelihood reads them from there.
 */
#include "algo/cnv/AllelicFractionModeller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"

// Near a peak with standard deviation s a log density has second derivative -1/s^2, so -25 gives a
// width of 0.2. Where the curve is not concave at x, a tenth of |x| is used.
double curvatureWidth(const std::function<double(double)>& f, double x)
{
    // At most half of |x|, so that x - step does not cross 0, the lower bound of the parameters.
    const double step = std::min(0.5 * std::fabs(x), 1e-6);
    const double up = f(x + step);
    const double at = f(x);
    const double down = f(x - step);
    const double second = (up - 2 * at + down) / (step * step);
    return second < 0 ? std::sqrt(-1 / second) : std::fabs(x) / 10;
}

void AllelicFractionModeller::initialize(const std::vector<MergedSegment>& segments, AllelicFraction* alleleFraction)
{
    segments_ = segments;
    alleleFraction_ = alleleFraction;
    AllelicFraction& af = *alleleFraction_;
    af.fitModel();
    meanBias_ = af.meanBias;
    biasVariance_ = af.biasVariance;
    outlierProbability_ = af.outlierProbability;
    minorFractions_ = af.segmentFractions;
    meanBiasWidth_ = curvatureWidth(
        [&](double x) { return af.logLikelihood(x, biasVariance_, outlierProbability_); }, meanBias_);
    biasVarianceWidth_ = curvatureWidth(
        [&](double x) { return af.logLikelihood(meanBias_, x, outlierProbability_); }, biasVariance_);
    outlierProbabilityWidth_ = curvatureWidth(
        [&](double x) { return af.logLikelihood(meanBias_, biasVariance_, x); }, outlierProbability_);
    minorFractionWidths_.clear();
    for (size_t k = 0; k < minorFractions_.size(); ++k)
        minorFractionWidths_.push_back(curvatureWidth(
            [&](double x) {
                return af.segmentLogLikelihood(static_cast<int32_t>(k), meanBias_, biasVariance_,
                                               outlierProbability_, x);
            },
            minorFractions_[k]));
    meanBiasSamples_.clear();
    biasVarianceSamples_.clear();
    outlierProbabilitySamples_.clear();
    minorFractionSamples_.clear();
}

void AllelicFractionModeller::run(JavaUtil::Random& random, int32_t numSamples, int32_t burnin)
{
    if (numSamples < 2)
        return;
    AllelicFraction& af = *alleleFraction_;
    // Counting starts at 1, so numSamples 100 makes 99 sweeps, and burnin 50 keeps the 50 sweeps
    // numbered 50 to 99. Each draw uses the newest values of the other parameters.
    for (int32_t i = 1; i < numSamples; ++i) {
        meanBias_ = sliceSample(
            random, [&](double x) { return af.logLikelihood(x, biasVariance_, outlierProbability_); }, 0, 5,
            meanBias_, meanBiasWidth_);
        biasVariance_ = sliceSample(
            random, [&](double x) { return af.logLikelihood(meanBias_, x, outlierProbability_); }, 0, 1,
            biasVariance_, biasVarianceWidth_);
        outlierProbability_ = sliceSample(
            random, [&](double x) { return af.logLikelihood(meanBias_, biasVariance_, x); }, 0, 0.1,
            outlierProbability_, outlierProbabilityWidth_);
        std::vector<double> fractions;
        fractions.reserve(minorFractions_.size());
        for (size_t k = 0; k < minorFractions_.size(); ++k) {
            if (k < segments_.size() && segments_[k].numSites == 0) {
                // A segment without sites takes no draw from random. The NaN does not reach the
                // total, since segmentLogLikelihood returns 0 for an empty range before using the
                // fraction.
                fractions.push_back(std::numeric_limits<double>::quiet_NaN());
                continue;
            }
            fractions.push_back(sliceSample(
                random,
                [&](double x) {
                    return af.segmentLogLikelihood(static_cast<int32_t>(k), meanBias_, biasVariance_,
                                                   outlierProbability_, x);
                },
                0, 0.5, minorFractions_[k], minorFractionWidths_[k]));
        }
        minorFractions_ = std::move(fractions);
        af.segmentFractions = minorFractions_;
        if (i >= burnin) {
            meanBiasSamples_.push_back(meanBias_);
            biasVarianceSamples_.push_back(biasVariance_);
            outlierProbabilitySamples_.push_back(outlierProbability_);
            minorFractionSamples_.push_back(minorFractions_);
        }
    }
}

// Reads one column per segment from the kept sweeps, so the result follows the order of the
// segments given to initialize.
std::vector<PosteriorSummary> AllelicFractionModeller::minorFractionSummaries(double alpha) const
{
    return summarizeSampleColumns(minorFractionSamples_, segments_.size(), alpha);
}

PosteriorSummary AllelicFractionModeller::meanBiasSummary(double alpha) const
{
    return summarizePosterior(meanBiasSamples_, alpha);
}

PosteriorSummary AllelicFractionModeller::biasVarianceSummary(double alpha) const
{
    return summarizePosterior(biasVarianceSamples_, alpha);
}

PosteriorSummary AllelicFractionModeller::outlierProbabilitySummary(double alpha) const
{
    return summarizePosterior(outlierProbabilitySamples_, alpha);
}
