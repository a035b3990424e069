#ifndef VARIANT_ALGO_CNV_ALLELICFRACTIONMODELLER_H
#define VARIANT_ALGO_CNV_ALLELICFRACTIONMODELLER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "algo/cnv/MergedSegment.h"
#include "algo/cnv/PosteriorSummary.h"

class AllelicFraction;
namespace JavaUtil {
class Random;
}

// The allele-fraction half of the joint segment model. It starts from the
// maximum-likelihood fit of AllelicFraction over the segments, takes each
// parameter's slice width from the log-likelihood's curvature there, and
// slice-samples the mean bias, the bias variance, the outlier probability
// and then each segment's minor-allele fraction (uniform priors: the
// log-densities are the log-likelihoods).
class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // Refits alleleFraction over its current segmentation, which must be
    // segments' site ranges in order; the samples are emptied.
    void initialize(const std::vector<MergedSegment>& segments, AllelicFraction* alleleFraction);
    // numSamples - 1 iterations; iteration i >= burnin keeps its sample.
    // Leaves alleleFraction's segment fractions at the last iteration's.
    void run(JavaUtil::Random& random, int32_t numSamples, int32_t burnin);

    std::vector<PosteriorSummary> minorFractionSummaries(double alpha) const;
    PosteriorSummary meanBiasSummary(double alpha) const;
    PosteriorSummary biasVarianceSummary(double alpha) const;
    PosteriorSummary outlierProbabilitySummary(double alpha) const;

    double meanBias() const { return meanBias_; }
    double biasVariance() const { return biasVariance_; }
    double outlierProbability() const { return outlierProbability_; }
    const std::vector<double>& minorFractions() const { return minorFractions_; }
    const std::vector<double>& meanBiasSamples() const { return meanBiasSamples_; }
    const std::vector<double>& biasVarianceSamples() const { return biasVarianceSamples_; }
    const std::vector<double>& outlierProbabilitySamples() const { return outlierProbabilitySamples_; }
    const std::vector<std::vector<double>>& minorFractionSamples() const { return minorFractionSamples_; }
    double meanBiasWidth() const { return meanBiasWidth_; }
    double biasVarianceWidth() const { return biasVarianceWidth_; }
    double outlierProbabilityWidth() const { return outlierProbabilityWidth_; }
    const std::vector<double>& minorFractionWidths() const { return minorFractionWidths_; }

private:
    double meanBias_ = 0;
    double biasVariance_ = 0;
    double outlierProbability_ = 0;
    std::vector<double> minorFractions_;
    std::vector<double> meanBiasSamples_;
    std::vector<double> biasVarianceSamples_;
    std::vector<double> outlierProbabilitySamples_;
    std::vector<std::vector<double>> minorFractionSamples_;
    std::vector<MergedSegment> segments_;
    AllelicFraction* alleleFraction_ = nullptr;
    double meanBiasWidth_ = 0;
    double biasVarianceWidth_ = 0;
    double outlierProbabilityWidth_ = 0;
    std::vector<double> minorFractionWidths_;
};

// The slice width of a parameter at x from the second difference of f
// there: sqrt(-1 / f'') where f is concave, else |x| / 10.
double curvatureWidth(const std::function<double(double)>& f, double x);

#endif
